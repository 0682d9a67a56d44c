# Cross-compiling for Linux on 64-bit POWER, little-endian (Debian's ppc64el). qemu-user runs the
# programs with the cross compiler's own C library and nothing else: with the multiarch tree's
# libc6:ppc64el beside it, the two C libraries mix and even a program that prints one line
# aborts. No vector kernel is built for this CPU (the scalar kernel alone), and GoogleTest is
# built from Debian's sources.
set(QUORVEL_LINUX_TRIPLET powerpc64le-linux-gnu)
set(QUORVEL_LINUX_PROCESSOR ppc64le)
set(QUORVEL_LINUX_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)

set(QUORVEL_GOOGLETEST_FROM_SOURCES ON CACHE BOOL "GoogleTest built from /usr/src/googletest")
