# The Windows package, made with CPack (cpack -G ZIP): a .zip for each width,
# quorvel-VERSION-win32.zip from the windows-x86 preset and quorvel-VERSION-win64.zip from
# windows-x64, with quorvel.exe, its usage text, the licence and the notices that this program
# owes. The Debian package is made by dpkg-buildpackage from debian/ (see the README).
set(QUORVEL_MAINTAINER "quorvel maintainers <maintainers@users.noreply.c-seed-b287312e.example>")

option(QUORVEL_INSTALL_DOCS
       "Install NEWS and LICENSE with the program (off when dh builds the package)" ON)

if(NOT WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "the quorvel developers")
set(CPACK_PACKAGE_CONTACT "${QUORVEL_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write every word of the input on a line of its own")
math(EXPR QUORVEL_WINDOWS_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
set(CPACK_SYSTEM_NAME win${QUORVEL_WINDOWS_BITS})
set(CPACK_GENERATOR ZIP)
# quorvel.exe at the top of the .zip, not in a folder quorvel-VERSION-winNN (see repack.cmake).
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)

# The .zip is packed again, reproducibly (see repack.cmake); CPack then writes its SHA-256 beside
# it, quorvel-VERSION-winNN.zip.sha256, in the form `sha256sum --check` reads, as the source
# release has its own.
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repack.cmake)
set(CPACK_QUORVEL_CMAKE ${CMAKE_COMMAND})

# cpack stamps every file of the package with SOURCE_DATE_EPOCH from its environment: this file,
# which cpack reads before it packs, puts the build's date there, so that the package is
# reproducible however cpack is started.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
     CONTENT "set(ENV{SOURCE_DATE_EPOCH} \"@QUORVEL_SOURCE_DATE_EPOCH@\")\n" @ONLY)

include(CPack)
