# Cross build for the target CPU: little-endian MIPS64, n64 ABI, with Debian's
# cross toolchain (g++-mips64el-linux-gnuabi64, g++ 12). Programs built here
# run on the build machine under user-mode qemu, so tests work unchanged.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64)

set(VQ_CROSS_TRIPLE mips64el-linux-gnuabi64)
set(CMAKE_C_COMPILER ${VQ_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VQ_CROSS_TRIPLE}-g++)

# Target libraries: the cross C/C++ runtime, plus a project-local root where
# target builds of third-party libraries can be installed later.
set(VQ_CROSS_RUNTIME_ROOT /usr/${VQ_CROSS_TRIPLE})
cmake_path(SET VQ_CROSS_SYSROOT NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-mips64el")
set(CMAKE_FIND_ROOT_PATH ${VQ_CROSS_RUNTIME_ROOT})
if(EXISTS ${VQ_CROSS_SYSROOT})
  list(APPEND CMAKE_FIND_ROOT_PATH ${VQ_CROSS_SYSROOT})
endif()
# libwebsockets 4.3 built for the target by tools/install-deps, with the same options as
# the build machine's (cmake/dependencies.cmake makes vq::lws of it).
set(VQ_TARGET_LWS_PREFIX /opt/libwebsockets-4.3-mips64el)

# Tools come from the build machine; libraries and headers only from the
# target roots. The compiler still falls back to the host's /usr/include, so a
# dependency missing for the target may compile and only fail at link time:
# look dependencies up with find_* (which honours these modes), never by path.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Run target programs (tests, gtest discovery) explicitly through qemu rather
# than relying on binfmt_misc, which may not be registered on the machine.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips64el;-L;${VQ_CROSS_RUNTIME_ROOT})
