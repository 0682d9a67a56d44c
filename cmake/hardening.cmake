# Debian's hardening of a Linux program, the flags that dpkg-buildflags gives with
# hardening=+all together with the stack-clash and control-flow protection of newer dpkg:
#   -fstack-protector-strong   a canary in every function with an array or an address taken
#   -fstack-clash-protection   large stack frames are probed page by page
#   -fcf-protection            (x86) landing pads for indirect branches and shadow-stack marks;
#                              -mbranch-protection=standard is the same for 64-bit Arm
#   -D_FORTIFY_SOURCE=2        libc calls with known buffer sizes checked; needs optimisation,
#                              so the Debug build goes without, and so do the sanitized builds,
#                              whose own checks it would only hide
#   -Wl,-z,relro -Wl,-z,now    every relocation bound at start-up, then made read-only
#   PIE                        the program loaded at a random address
# The vector kernels have no stack arrays and make no calls, so none of this costs them speed
# (docs/performance.md).
option(QUORVEL_HARDEN "Build Linux programs with Debian's hardening flags" ON)

set(QUORVEL_HARDENED_FULLY OFF)
if(QUORVEL_HARDEN AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
  if(NOT QUORVEL_SANITIZE AND NOT QUORVEL_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_definitions(_FORTIFY_SOURCE=2)
    set(QUORVEL_HARDENED_FULLY ON)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()
