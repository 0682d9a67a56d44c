# Cross-compiling for Linux on 32-bit Arm (Debian's armhf: ARMv7, hard float, NEON not in the
# baseline), tested under qemu-user with the cross compiler's own C library. Highway's headers
# are the build machine's (the same for every architecture) and GoogleTest is built from
# Debian's sources, so no armhf package of the multiarch tree is mixed in.
set(QUORVEL_LINUX_TRIPLET arm-linux-gnueabihf)
set(QUORVEL_LINUX_PROCESSOR armv7l)
set(QUORVEL_LINUX_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)

set(QUORVEL_HIGHWAY_OF_BUILD_MACHINE ON CACHE BOOL "Highway's headers from /usr/include")
set(QUORVEL_GOOGLETEST_FROM_SOURCES ON CACHE BOOL "GoogleTest built from /usr/src/googletest")
