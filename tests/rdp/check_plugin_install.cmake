# Installs the RDP plug-ins' component under DESTDIR and checks where each file landed.
#   -DBINARY_DIR=  the build tree   -DDESTDIR=  a scratch root   -DEXPECTED=a|b  the paths
cmake_policy(VERSION 3.25)

file(REMOVE_RECURSE ${DESTDIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DESTDIR}
                        ${CMAKE_COMMAND} --install ${BINARY_DIR} --component vqrdpbr
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${out}${err}")
endif()
string(REPLACE "|" ";" EXPECTED "${EXPECTED}")
foreach(path IN LISTS EXPECTED)
  if(NOT EXISTS ${DESTDIR}${path})
    message(FATAL_ERROR "not installed: ${path}\n${out}")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${DESTDIR} ${DESTDIR}/*)
list(LENGTH installed n)
list(LENGTH EXPECTED m)
if(NOT n EQUAL m)
  message(FATAL_ERROR "installed ${installed}, expected ${EXPECTED}")
endif()
file(REMOVE_RECURSE ${DESTDIR})
message(STATUS "installed: ${EXPECTED}")
