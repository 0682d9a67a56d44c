# Cross-compiling for Linux on 64-bit Arm with Debian's aarch64 cross compiler, against the
# arm64 libraries of the multiarch tree (libhwy-dev:arm64, libgtest-dev:arm64), tested under
# qemu-user.
set(QUORVEL_LINUX_TRIPLET aarch64-linux-gnu)
set(QUORVEL_LINUX_PROCESSOR aarch64)
set(QUORVEL_LINUX_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)

# The arm64 libraries and their CMake packages live in /usr/lib/aarch64-linux-gnu, the headers
# in /usr/include (shared by every architecture); the cross compiler's own runtime in
# /usr/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
list(APPEND CMAKE_FIND_ROOT_PATH /usr)
