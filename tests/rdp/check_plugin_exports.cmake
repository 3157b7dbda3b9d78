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
include(${CMAKE_CURRENT_LIST_DIR}/../support/library_symbols.cmake)
string(REPLACE "|" ";" ARCHIVES "${ARCHIVES}")

check_soname_and_needed(${SONAME})
# Only the client's stream functions may be left for the loading program.
read_dynamic_symbols("^Stream_(New|Free)$")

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

message(STATUS "${LIB}: soname ${SONAME}, needs ${needed}, exports as expected")
