# What both MinGW-w64 toolchains share; QUORVEL_MINGW_TRIPLET names the target, whose first
# part is the processor (i686, x86_64).
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${QUORVEL_MINGW_TRIPLET})

set(CMAKE_C_COMPILER ${QUORVEL_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${QUORVEL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime and libgcc are linked in, so quorvel.exe runs without any MinGW DLL beside it;
# it imports only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
