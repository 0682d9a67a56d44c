# One name for the family of processor that the build is for, wherever a choice depends on it:
# QUORVEL_PROCESSOR_FAMILY is x86 (32- or 64-bit), arm64, armv7 or other, from
# CMAKE_SYSTEM_PROCESSOR as Linux (uname -m), Windows (AMD64, x86) and the toolchain files
# spell it. CMAKE_SIZEOF_VOID_P tells the widths of x86 apart.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x86|i[3-6]86)$")
  set(QUORVEL_PROCESSOR_FAMILY x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(QUORVEL_PROCESSOR_FAMILY arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv7")
  set(QUORVEL_PROCESSOR_FAMILY armv7)
else()
  set(QUORVEL_PROCESSOR_FAMILY other)
endif()
