# Checks the PCoIP plug-in library as its loading host sees it: its soname, that it needs
# only the C library, and that its dynamic symbol table defines exactly the expected names.
#   -DREADELF= -DNM=      the toolchain's binutils
#   -DLIB=                the library
#   -DEXPORTS=a|b|...     the names it must define, and nothing else
#   -DEXTRA_NEEDED=a|b    libraries allowed beyond the C library (sanitizer runtimes)
#   -DSANITIZED=0|1       a sanitizer build: C library calls bind to its interceptors
include(${CMAKE_CURRENT_LIST_DIR}/../../support/library_symbols.cmake)
string(REPLACE "|" ";" EXPORTS "${EXPORTS}")

check_soname_and_needed(vqpcoipbr.so)
read_dynamic_symbols("")
foreach(name IN LISTS defined_names)
  if(NOT name IN_LIST EXPORTS)
    fail("exports ${name}, which is not among its entry points and exported operations")
  endif()
endforeach()
foreach(name IN LISTS EXPORTS)
  if(NOT name IN_LIST defined_names)
    fail("does not export ${name}")
  endif()
endforeach()

message(STATUS "${LIB}: needs ${needed}, exports exactly the expected names")
