# Checks one RDP plug-in library as its loading client sees it: dynamic symbol table,
# DT_NEEDED and DT_SONAME.
#   -DREADELF= -DNM=        the toolchain's binutils
#   -DLIB=                  the library
#   -DSONAME=               its expected soname
#   -DENTRY_EX=0|1          whether VirtualChannelEntryEx is exported
#   -DSTREAM_IMPORTS=0|1    whether Stream_New and Stream_Free are left to the client
#   -DARCHIVES=a|b          the core archives: every function they define must be exported
#   -DEXTRA_NEEDED=a|b      libraries allowed beyond the C library (sanitizer runtimes)
#   -DSANITIZED=0|1         a sanitizer build: C library calls bind to its interceptors
cmake_policy(VERSION 3.25)

string(REPLACE "|" ";" ARCHIVES "${ARCHIVES}")
string(REPLACE "|" ";" EXTRA_NEEDED "${EXTRA_NEEDED}")

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${LIB}: ${text}")
endfunction()

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---- dynamic section ----
run(dynamic ${READELF} -d -W ${LIB})
string(REGEX MATCHALL "\\(SONAME\\)[^\n]*\\[[^]\n]*\\]" soname_lines "${dynamic}")
list(LENGTH soname_lines n)
if(NOT n EQUAL 1)
  fail("expected one DT_SONAME, found ${n}")
endif()
string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" soname "${soname_lines}")
if(NOT soname STREQUAL SONAME)
  fail("soname is '${soname}', expected '${SONAME}'")
endif()

set(allowed libc.so.6 libpthread.so.0 ${EXTRA_NEEDED})
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" needed_lines "${dynamic}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" lib "${line}")
  list(APPEND needed ${lib})
  if(NOT lib IN_LIST allowed)
    fail("needs ${lib}; only the C library (and libpthread) may be named")
  endif()
endforeach()
if(NOT "libc.so.6" IN_LIST needed)
  fail("does not name the C library: ${needed}")
endif()

# ---- dynamic symbols: "name type" per line; type U for undefined ----
run(defined_text ${NM} -D -P --defined-only ${LIB})
run(undefined_text ${NM} -D -P -u ${LIB})
string(REGEX MATCHALL "(^|\n)[^ \n]+ [A-Za-z]" defined "${defined_text}")
set(defined_names "")
set(data_names "")
foreach(entry IN LISTS defined)
  string(STRIP "${entry}" entry)
  string(REGEX REPLACE " .*" "" name "${entry}")
  string(REGEX REPLACE ".* " "" type "${entry}")
  # Versioned names from nm -D come as name@VERSION.
  string(REGEX REPLACE "@.*" "" name "${name}")
  list(APPEND defined_names ${name})
  if(type MATCHES "^[BDbdGgSs]$")
    list(APPEND data_names ${name})
  endif()
  if(name MATCHES "^_Z")
    fail("exports a C++-mangled symbol: ${name}")
  endif()
endforeach()
string(REGEX MATCHALL "(^|\n)[^ \n]+ [A-Za-z]" undefined "${undefined_text}")
set(undefined_names "")
foreach(entry IN LISTS undefined)
  string(STRIP "${entry}" entry)
  string(REGEX REPLACE " .*" "" name "${entry}")
  string(REGEX REPLACE "@.*" "" name "${name}")
  list(APPEND undefined_names ${name})
  # Resolved against the C library (versioned), weak, or the client's stream functions:
  # nothing else may be left for the loading program.
  string(REGEX REPLACE ".* " "" type "${entry}")
  # A sanitizer build binds C library calls to the sanitizer's interceptors (unversioned),
  # so the check only means something without one.
  if(NOT SANITIZED AND NOT entry MATCHES "@GLIBC_" AND NOT type STREQUAL "w"
     AND NOT type STREQUAL "v" AND NOT name MATCHES "^Stream_(New|Free)$")
    fail("leaves ${name} undefined")
  endif()
  if(name MATCHES "^(_Z|__gxx|_Unwind|__cxa_(allocate|free_exception|throw|rethrow|begin_catch|end_catch|guard|pure_virtual|deleted_virtual|bad_|call_unexpected|get_exception))")
    fail("needs the C++ runtime: ${name}")
  endif()
endforeach()

foreach(name VirtualChannelEntry DVCPluginEntry io_control_filter)
  if(NOT name IN_LIST defined_names)
    fail("does not export ${name}")
  endif()
endforeach()
foreach(name io_nl_write dyn_ctx)
  if(NOT name IN_LIST data_names)
    fail("does not export the data object ${name}")
  endif()
endforeach()
if(ENTRY_EX AND NOT "VirtualChannelEntryEx" IN_LIST defined_names)
  fail("does not export VirtualChannelEntryEx")
elseif(NOT ENTRY_EX AND "VirtualChannelEntryEx" IN_LIST defined_names)
  fail("exports VirtualChannelEntryEx, which only the full build has")
endif()

foreach(name Stream_New Stream_Free)
  if(name IN_LIST defined_names)
    fail("defines ${name}: the loading client supplies it")
  endif()
  if(STREAM_IMPORTS AND NOT name IN_LIST undefined_names)
    fail("does not import ${name}")
  elseif(NOT STREAM_IMPORTS AND name IN_LIST undefined_names)
    fail("imports ${name}, which only the full build uses")
  endif()
endforeach()

# Every function of the core library, by its C name.
foreach(archive IN LISTS ARCHIVES)
  run(core_text ${NM} -P -g --defined-only ${archive})
  string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z0-9_]* T" core "\n${core_text}")
  foreach(entry IN LISTS core)
    string(STRIP "${entry}" entry)
    string(REGEX REPLACE " .*" "" name "${entry}")
    if(NOT name IN_LIST defined_names)
      fail("does not export the core function ${name} of ${archive}")
    endif()
  endforeach()
endforeach()

message(STATUS "${LIB}: soname ${soname}, needs ${needed}, exports as expected")
