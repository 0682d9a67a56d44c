# Cross-compiling for Linux on IBM Z (Debian's s390x, big-endian) with Debian's cross compiler
# and its own C library in /usr/s390x-linux-gnu, the one set of libraries qemu-user runs the
# programs with. No vector kernel is built for this CPU (the scalar kernel alone), and GoogleTest
# is built from Debian's sources: no s390x package of the multiarch tree is needed, whose C
# library may lag the build machine's and then cannot be installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QUORVEL_GOOGLETEST_FROM_SOURCES ON CACHE BOOL "GoogleTest built from /usr/src/googletest")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
