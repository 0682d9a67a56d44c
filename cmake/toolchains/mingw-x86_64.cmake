# Cross-compiling the 64-bit Windows program with Debian's MinGW-w64; this one runs under wine64.
set(QUORVEL_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
