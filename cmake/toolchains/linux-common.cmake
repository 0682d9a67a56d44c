# What the Linux cross toolchains share: Debian's cross compiler for QUORVEL_LINUX_TRIPLET, with
# its own C library in /usr/QUORVEL_LINUX_TRIPLET, for the processor QUORVEL_LINUX_PROCESSOR
# (as uname -m names it). Programs the build makes run under QUORVEL_LINUX_QEMU (qemu-user, with
# that C library), which ctest uses through CMAKE_CROSSCOMPILING_EMULATOR; with none named, they
# run natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUORVEL_LINUX_PROCESSOR})

set(CMAKE_C_COMPILER ${QUORVEL_LINUX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_LINUX_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_LINUX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(QUORVEL_LINUX_QEMU)
  # The cross C library's own directory first: where the same architecture's multiarch C library
  # is installed too (libc6:arm64 comes with libhwy-dev:arm64), the cross dynamic loader would
  # otherwise take that libc.so.6 from this machine's /etc/ld.so.cache, and a loader and a C
  # library of two builds hang in the first pthread_create.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_LINUX_QEMU} -L /usr/${QUORVEL_LINUX_TRIPLET}
      -E LD_LIBRARY_PATH=/usr/${QUORVEL_LINUX_TRIPLET}/lib)
else()
  # The kernel runs the program, but CMake must not take it for one of this machine's.
  set(CMAKE_CROSSCOMPILING_EMULATOR "")
endif()
