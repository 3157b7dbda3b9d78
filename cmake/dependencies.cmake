# Third-party dependencies, looked up once for the whole tree (included from the top
# CMakeLists.txt). Each one becomes a global target that the directories link; a target
# is defined only when its dependency was found, so users test `if(TARGET ...)`.
#
#   vq::freerdp_headers  FreeRDP 2 and WinPR 2 headers, nothing linked: the RDP client
#                        that loads a plug-in supplies the libraries
#   vq::freerdp_client   libfreerdp-client2 with libfreerdp2 and libwinpr2 (build machine
#   vq::freerdp_server   only), and libfreerdp-server2 likewise: the end-to-end harness
#   vq::lws              libwebsockets 4.3, the static library from VQ_LWS_PREFIX, built
#                        for the CPU of this tree, with its headers and system libraries
#
# and, as variables:
#   VQ_FREERDP_ADDIN_DIR the directory FreeRDP 2 on this machine loads add-ins from (empty
#                        when unknown, e.g. in a cross tree)
#   VQRDPBR_ADDIN_DIR    (option) where libvqrdpbr-client.so is installed
include_guard(GLOBAL)
include(GNUInstallDirs)

find_package(Threads REQUIRED)

# ---- FreeRDP 2 and WinPR 2 ---------------------------------------------------------------

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(VQ_FREERDP QUIET freerdp2 winpr2)
  pkg_check_modules(VQ_FREERDP_CLIENT QUIET IMPORTED_TARGET GLOBAL freerdp2 freerdp-client2 winpr2)
  pkg_check_modules(VQ_FREERDP_SERVER QUIET IMPORTED_TARGET GLOBAL freerdp2 freerdp-server2 winpr2)
endif()
set(vq_freerdp_includes "")
if(VQ_FREERDP_FOUND)
  set(vq_freerdp_includes ${VQ_FREERDP_INCLUDE_DIRS})
else()
  # Cross build: the target's headers where a sysroot has them, else the build machine's.
  # Only headers are needed, and the ones the plug-in includes read the same on every
  # architecture (WinPR's are Multi-Arch: same; FreeRDP's only architecture-dependent
  # header, build-config.h, is not included). The layouts the plug-in relies on are
  # checked at compile time for the target.
  foreach(pair "FREERDP;freerdp/svc.h;freerdp2" "WINPR;winpr/stream.h;winpr2")
    list(GET pair 0 var)
    list(GET pair 1 file)
    list(GET pair 2 suffix)
    find_path(VQ_${var}_INCLUDE_DIR ${file} PATH_SUFFIXES ${suffix})
    if(NOT VQ_${var}_INCLUDE_DIR)
      find_path(VQ_${var}_INCLUDE_DIR ${file} PATH_SUFFIXES ${suffix} NO_CMAKE_FIND_ROOT_PATH)
    endif()
  endforeach()
  if(VQ_FREERDP_INCLUDE_DIR AND VQ_WINPR_INCLUDE_DIR)
    set(vq_freerdp_includes ${VQ_FREERDP_INCLUDE_DIR} ${VQ_WINPR_INCLUDE_DIR})
  endif()
endif()
if(vq_freerdp_includes)
  add_library(vq::freerdp_headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(vq::freerdp_headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${vq_freerdp_includes}")
else()
  message(WARNING "FreeRDP 2 / WinPR 2 headers not found (freerdp2-dev, libwinpr2-dev): "
                  "the RDP plug-ins are not built")
endif()
if(VQ_FREERDP_CLIENT_FOUND AND VQ_FREERDP_SERVER_FOUND)
  add_library(vq::freerdp_client ALIAS PkgConfig::VQ_FREERDP_CLIENT)
  add_library(vq::freerdp_server ALIAS PkgConfig::VQ_FREERDP_SERVER)
endif()

# Where FreeRDP 2 looks for add-ins by itself: `xfreerdp /vc:NAME` and `/dvc:NAME` load
# libNAME-client.so from there only. Its headers name the directory; in a cross tree they
# are the build machine's and say nothing of the target.
set(VQ_FREERDP_ADDIN_DIR "")
if(NOT CMAKE_CROSSCOMPILING)
  foreach(dir IN LISTS vq_freerdp_includes)
    if(EXISTS ${dir}/freerdp/build-config.h)
      file(STRINGS ${dir}/freerdp/build-config.h vq_prefix REGEX "define FREERDP_INSTALL_PREFIX ")
      file(STRINGS ${dir}/freerdp/build-config.h vq_addin REGEX "define FREERDP_ADDIN_PATH ")
      string(REGEX REPLACE ".*\"(.*)\".*" "\\1" vq_prefix "${vq_prefix}")
      string(REGEX REPLACE ".*\"(.*)\".*" "\\1" vq_addin "${vq_addin}")
      if(vq_prefix AND vq_addin)
        set(VQ_FREERDP_ADDIN_DIR ${vq_prefix}/${vq_addin})
      endif()
      break()
    endif()
  endforeach()
endif()
if(VQ_FREERDP_ADDIN_DIR)
  set(vq_addin_default ${VQ_FREERDP_ADDIN_DIR})
else()
  set(vq_addin_default ${CMAKE_INSTALL_LIBDIR}/freerdp2)
endif()
set(VQRDPBR_ADDIN_DIR ${vq_addin_default} CACHE PATH
    "Where libvqrdpbr-client.so is installed: FreeRDP 2's add-in directory")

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
