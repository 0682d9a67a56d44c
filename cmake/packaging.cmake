# Packages made with CPack: a Debian package on Linux (cpack -G DEB), a .zip with quorvel.exe
# and its usage text when built for Windows (cpack -G ZIP). The version of both is the
# project version.
set(QUORVEL_MAINTAINER "quorvel maintainers <maintainers@users.noreply.c-seed-b287312e.example>")

set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "the quorvel developers")
set(CPACK_PACKAGE_CONTACT "${QUORVEL_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write every word of the input on a line of its own")
# The long description of the Debian package: lines under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "quorvel is a small, fast text filter that writes each word of its input on
a line of its own: every run of spaces, tabs, line ends and NUL bytes
between two words becomes exactly one line break. With no arguments it
converts standard input to standard output; given file names, it converts
each NAME.ext into NAME.wrd beside it.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quorvel_VERSION_ARCHITECTURE.deb
  # The architecture the program is built for. CPack would ask dpkg, which names the build
  # machine's own, also for a program cross-built for another.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  else()
    execute_process(COMMAND dpkg --print-architecture
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)    # Depends: from the libraries the program links
endif()

# Both packages are packed again, reproducibly (see repack.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repack.cmake)
set(CPACK_QUORVEL_CMAKE ${CMAKE_COMMAND})

# cpack stamps every file of the package, and the archive members themselves, with
# SOURCE_DATE_EPOCH from its environment: this file, which cpack reads before it packs, puts the
# build's date there, so that the packages are reproducible however cpack is started.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
     CONTENT "set(ENV{SOURCE_DATE_EPOCH} \"@QUORVEL_SOURCE_DATE_EPOCH@\")\n" @ONLY)

include(CPack)
