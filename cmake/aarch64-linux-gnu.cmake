# Cross-building for arm64 with Debian's cross compiler
# (crossbuild-essential-arm64), against arm64 library packages unpacked into
# the directory that WIREPRY_ARM64_SYSROOT names (scripts/test-arm64 makes
# it). The compiler brings its own C library and headers; the sysroot adds
# the other libraries, and is the root that qemu-user runs the binaries in,
# as the build does for GoogleTest's test discovery.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(wirepry_sysroot $ENV{WIREPRY_ARM64_SYSROOT})
if(NOT IS_DIRECTORY "${wirepry_sysroot}")
  message(FATAL_ERROR "WIREPRY_ARM64_SYSROOT must name the arm64 sysroot (scripts/test-arm64 makes it)")
endif()
set(CMAKE_FIND_ROOT_PATH ${wirepry_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries' headers, and the libraries they need in turn at link time.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${wirepry_sysroot}/usr/include")
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${wirepry_sysroot}/usr/lib/aarch64-linux-gnu -Wl,-rpath-link,${wirepry_sysroot}/lib/aarch64-linux-gnu")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${wirepry_sysroot})
