# Cross-building for another Debian architecture with Debian's cross
# compiler (crossbuild-essential-ARCH), against that architecture's
# library packages extracted into the directory that WIREPRY_CROSS_SYSROOT
# names (scripts/test-cross makes it, and sets the rest: the compiler's
# triplet, the processor, and the qemu-user binary that runs what is
# built). The compiler brings its own C library and headers; the sysroot
# adds the other libraries, and is the root that qemu-user runs the
# binaries in, as the build does for GoogleTest's test discovery.
foreach(variable WIREPRY_CROSS_SYSROOT WIREPRY_CROSS_TRIPLET WIREPRY_CROSS_PROCESSOR WIREPRY_CROSS_EMULATOR)
  if("$ENV{${variable}}" STREQUAL "")
    message(FATAL_ERROR "${variable} must be set (scripts/test-cross sets it)")
  endif()
endforeach()
set(wirepry_triplet $ENV{WIREPRY_CROSS_TRIPLET})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $ENV{WIREPRY_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${wirepry_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${wirepry_triplet}-g++)

set(wirepry_sysroot $ENV{WIREPRY_CROSS_SYSROOT})
if(NOT IS_DIRECTORY "${wirepry_sysroot}")
  message(FATAL_ERROR "WIREPRY_CROSS_SYSROOT must name the sysroot (scripts/test-cross makes it)")
endif()
set(CMAKE_FIND_ROOT_PATH ${wirepry_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries' headers, searched after the compiler's own: the sysroot
# holds that architecture's C library headers too, which are not the cross
# compiler's (another version, its parts in another directory) and must
# not be taken for them. And the libraries they need in turn at link time.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${wirepry_sysroot}/usr/include")
# The libraries' directory is named for the architecture, which is the
# compiler's triplet but where WIREPRY_CROSS_MULTIARCH says otherwise
# (i386's compiler is i686-linux-gnu).
set(wirepry_multiarch $ENV{WIREPRY_CROSS_MULTIARCH})
if(wirepry_multiarch STREQUAL "")
  set(wirepry_multiarch ${wirepry_triplet})
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${wirepry_multiarch})
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${wirepry_sysroot}/usr/lib/${wirepry_multiarch} -Wl,-rpath-link,${wirepry_sysroot}/lib/${wirepry_multiarch}")
set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{WIREPRY_CROSS_EMULATOR} -L ${wirepry_sysroot})
