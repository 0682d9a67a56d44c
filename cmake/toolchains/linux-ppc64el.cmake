# Cross-compiling for Linux on 64-bit POWER, little-endian (Debian's ppc64el), with Debian's
# cross compiler and its own C library in /usr/powerpc64le-linux-gnu. qemu-user runs the
# programs with that library and nothing else: with the multiarch tree's libc6:ppc64el beside
# it, the two C libraries mix and even a program that prints one line aborts. No vector kernel
# is built for this CPU (the scalar kernel alone), and GoogleTest is built from Debian's sources.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)

set(CMAKE_C_COMPILER powerpc64le-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc64le-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/powerpc64le-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QUORVEL_GOOGLETEST_FROM_SOURCES ON CACHE BOOL "GoogleTest built from /usr/src/googletest")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le -L /usr/powerpc64le-linux-gnu)
