# Cross-compiling for Linux on 32-bit Arm (Debian's armhf: ARMv7, hard float, NEON not in the
# baseline) with Debian's cross compiler and its own C library in /usr/arm-linux-gnueabihf, which
# is also the one set of libraries qemu-user runs the programs with. Highway's headers are the
# build machine's (the same for every architecture) and GoogleTest is built from Debian's
# sources, so no armhf package of the multiarch tree is mixed in.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QUORVEL_HIGHWAY_OF_BUILD_MACHINE ON CACHE BOOL "Highway's headers from /usr/include")
set(QUORVEL_GOOGLETEST_FROM_SOURCES ON CACHE BOOL "GoogleTest built from /usr/src/googletest")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
