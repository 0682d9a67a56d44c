# Cross-compiling for Linux on IBM Z (Debian's s390x, big-endian), tested under qemu-user with
# the cross compiler's own C library. No vector kernel is built for this CPU (the scalar kernel
# alone), and GoogleTest is built from Debian's sources: no s390x package of the multiarch tree
# is needed, whose C library may lag the build machine's and then cannot be installed.
set(QUORVEL_LINUX_TRIPLET s390x-linux-gnu)
set(QUORVEL_LINUX_PROCESSOR s390x)
set(QUORVEL_LINUX_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)

set(QUORVEL_GOOGLETEST_FROM_SOURCES ON CACHE BOOL "GoogleTest built from /usr/src/googletest")
