# Building the 32-bit x86 Linux program (Debian's i386) with Debian's i686 cross compiler and
# its own C library in /usr/i686-linux-gnu. The program runs natively on an x86-64 kernel that
# runs 32-bit code, with the i386 C and C++ runtimes of the multiarch tree (libc6:i386,
# libstdc++6:i386); the tests find out first whether this kernel does. Highway's headers are
# the build machine's (the same for every architecture) and GoogleTest is built from Debian's
# sources, so no i386 development package is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(QUORVEL_HIGHWAY_OF_BUILD_MACHINE ON CACHE BOOL "Highway's headers from /usr/include")
set(QUORVEL_GOOGLETEST_FROM_SOURCES ON CACHE BOOL "GoogleTest built from /usr/src/googletest")
# No emulator: the kernel runs the program, but CMake must not take it for one of this machine's.
set(CMAKE_CROSSCOMPILING_EMULATOR "")
