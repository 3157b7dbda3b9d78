# Fails when a library leaves a C++ runtime symbol undefined (operator new, exceptions,
# RTTI, guard variables): plug-ins that link it would then need libstdc++.
foreach(lib IN LISTS LIBS)
  execute_process(COMMAND ${NM} -u -P ${lib} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${lib}")
  endif()
  string(REGEX MATCHALL "(^|\n)(_Z[^ \n]*|__cxa[^ \n]*|__gxx[^ \n]*|_Unwind[^ \n]*)" bad "${undefined}")
  if(bad)
    string(REPLACE "\n" " " bad "${bad}")
    message(FATAL_ERROR "${lib} needs the C++ runtime: ${bad}")
  endif()
endforeach()
message(STATUS "no C++ runtime symbol needed")
