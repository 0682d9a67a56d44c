# Cross-compiling the 32-bit Windows program, which also runs on 32-bit Windows, with Debian's
# MinGW-w64.
set(QUORVEL_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
