# Building the 32-bit x86 Linux program (Debian's i386) with Debian's i686 cross compiler and
# its own C library. The program runs natively on an x86-64 kernel that runs 32-bit code, with
# the i386 C and C++ runtimes of the multiarch tree (libc6:i386, libstdc++6:i386); the tests
# find out first whether this kernel does. Highway's headers are the build machine's (the same
# for every architecture) and GoogleTest is built from Debian's sources, so no i386 development
# package is needed.
set(QUORVEL_LINUX_TRIPLET i686-linux-gnu)
set(QUORVEL_LINUX_PROCESSOR i686)
set(QUORVEL_LINUX_QEMU "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)

set(QUORVEL_HIGHWAY_OF_BUILD_MACHINE ON CACHE BOOL "Highway's headers from /usr/include")
set(QUORVEL_GOOGLETEST_FROM_SOURCES ON CACHE BOOL "GoogleTest built from /usr/src/googletest")
