# Third-party dependencies, looked up once for the whole tree (included from the top
# CMakeLists.txt). Each one becomes a global target that the directories link; a target
# is defined only when its dependency was found, so users test `if(TARGET ...)`.
#
#   vq::lws   libwebsockets 4.3, the static library from VQ_LWS_PREFIX, built for the CPU
#             of this tree, with its headers and the system libraries it needs
include_guard(GLOBAL)

find_package(Threads REQUIRED)

# ---- libwebsockets 4.3 -------------------------------------------------------------------

# tools/install-deps builds it (Debian's is 4.1) into a prefix per CPU; a cross toolchain
# file names the prefix of its target in VQ_TARGET_LWS_PREFIX.
set(vq_lws_native /opt/libwebsockets-4.3)
if(VQ_TARGET_LWS_PREFIX)
  set(vq_lws_default ${VQ_TARGET_LWS_PREFIX})
  # The build machine's library never links into a cross tree (trees configured before
  # the target's build existed have it cached).
  if(VQ_LWS_PREFIX STREQUAL vq_lws_native)
    unset(VQ_LWS_PREFIX CACHE)
  endif()
else()
  set(vq_lws_default ${vq_lws_native})
endif()
set(VQ_LWS_PREFIX ${vq_lws_default} CACHE PATH
    "Where libwebsockets 4.3 is installed, built for the CPU of this tree")

# Looked up by exact path: the prefix is of this tree's CPU by definition, and a cached
# find_* result would outlive a change of VQ_LWS_PREFIX.
set(vq_lws_config ${VQ_LWS_PREFIX}/include/lws_config.h)
set(vq_lws_library ${VQ_LWS_PREFIX}/lib/libwebsockets.a)
if(EXISTS ${vq_lws_config} AND EXISTS ${vq_lws_library})
  file(STRINGS ${vq_lws_config} vq_lws_version REGEX "define LWS_LIBRARY_VERSION \"")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" vq_lws_version "${vq_lws_version}")
  if(NOT vq_lws_version MATCHES "^4\\.3\\.")
    message(FATAL_ERROR "libwebsockets in ${VQ_LWS_PREFIX} is '${vq_lws_version}', not 4.3 "
                        "(tools/install-deps builds 4.3; or set VQ_LWS_PREFIX)")
  endif()
  add_library(vq::lws STATIC IMPORTED GLOBAL)
  # Built without TLS, event-library plug-ins or libcap: it needs only the C library and
  # threads.
  set_target_properties(vq::lws PROPERTIES
    IMPORTED_LOCATION ${vq_lws_library}
    IMPORTED_LINK_INTERFACE_LANGUAGES C
    INTERFACE_INCLUDE_DIRECTORIES ${VQ_LWS_PREFIX}/include
    INTERFACE_LINK_LIBRARIES Threads::Threads)
  message(STATUS "libwebsockets ${vq_lws_version}: ${VQ_LWS_PREFIX}")
else()
  message(WARNING "libwebsockets 4.3 not found in ${VQ_LWS_PREFIX} (tools/install-deps "
                  "builds it; or set VQ_LWS_PREFIX): what needs it is not built")
endif()
