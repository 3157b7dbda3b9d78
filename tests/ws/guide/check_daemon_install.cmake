# Installs the daemon's component as README shows it, into a scratch prefix, and runs what
# landed there: the prefix's bin/vqrdpws alone, answering -h with its usage.
#   -DBINARY_DIR=  the build tree   -DSTAGE=  a scratch prefix   -DEMULATOR=  (cross trees)
cmake_policy(VERSION 3.25)

file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --component vqrdpws
                        --prefix ${STAGE}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${out}${err}")
endif()
file(GLOB_RECURSE installed RELATIVE ${STAGE} ${STAGE}/*)
if(NOT installed STREQUAL "bin/vqrdpws")
  message(FATAL_ERROR "installed '${installed}', expected bin/vqrdpws\n${out}")
endif()
string(REPLACE " " ";" EMULATOR "${EMULATOR}")
execute_process(COMMAND ${EMULATOR} ${STAGE}/bin/vqrdpws -h
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 1 OR NOT err MATCHES "Usage:\t.*vqrdpws \\[OPTIONS\\]")
  message(FATAL_ERROR "the installed daemon did not answer -h: status ${rc}\n${out}${err}")
endif()
file(REMOVE_RECURSE ${STAGE})
message(STATUS "installed and ran: ${STAGE}/bin/vqrdpws")
