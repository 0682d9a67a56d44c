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
#
# The builder's own flags come first: a flag of each kind above is added only when the flags
# that the builder passes (CXXFLAGS and LDFLAGS, or CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS)
# hold none of that kind, whether to set it or to turn it off. A plain `cmake --preset release`
# gets them all from here; under dpkg-buildpackage, dpkg-buildflags decides (Debian 12's gives
# the stack protector, _FORTIFY_SOURCE, relro and now; stack-clash and control-flow protection
# come from here), and a maintainer changes any of them with DEB_CXXFLAGS_MAINT_APPEND and the
# like. No flag is ever given twice.
option(QUORVEL_HARDEN "Build Linux programs with Debian's hardening flags" ON)

set(QUORVEL_HARDENED_FULLY OFF)
if(QUORVEL_HARDEN AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(builder_compile_flags " ${CMAKE_CXX_FLAGS} ")
  set(builder_link_flags " ${CMAKE_EXE_LINKER_FLAGS} ")
  # quorvel_harden_compile(REGEX FLAG...): FLAG... unless the builder passes a flag matching REGEX.
  function(quorvel_harden_compile regex)
    if(NOT builder_compile_flags MATCHES " ${regex}")
      add_compile_options(${ARGN})
    endif()
  endfunction()
  quorvel_harden_compile("-f(no-)?stack-protector" -fstack-protector-strong)
  quorvel_harden_compile("-f(no-)?stack-clash-protection" -fstack-clash-protection)
  if(QUORVEL_PROCESSOR_FAMILY STREQUAL "x86")
    quorvel_harden_compile("-fcf-protection" -fcf-protection)
  elseif(QUORVEL_PROCESSOR_FAMILY STREQUAL "arm64")
    quorvel_harden_compile("-mbranch-protection" -mbranch-protection=standard)
  endif()
  if(NOT QUORVEL_SANITIZE AND NOT QUORVEL_FUZZ AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    if(NOT builder_compile_flags MATCHES " -[DU]_FORTIFY_SOURCE")
      add_compile_definitions(_FORTIFY_SOURCE=2)
    endif()
    set(QUORVEL_HARDENED_FULLY ON)
  endif()
  foreach(binding relro now)
    if(binding STREQUAL "relro")
      set(regex "(no)?relro")
    else()
      set(regex "(now|lazy)")
    endif()
    if(NOT builder_link_flags MATCHES "-z[, ]${regex}[ ,]")
      add_link_options(LINKER:-z,${binding})
    endif()
  endforeach()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()
