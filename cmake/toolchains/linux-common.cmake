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
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_LINUX_QEMU} -L /usr/${QUORVEL_LINUX_TRIPLET})
else()
  # The kernel runs the program, but CMake must not take it for one of this machine's.
  set(CMAKE_CROSSCOMPILING_EMULATOR "")
endif()
