# Makes the installed manual page from docs/quorvel.1: the project version goes into the
# page's footer (the version lives only in the top CMakeLists.txt), then the page is
# compressed the way Debian wants it: gzip -9, no name and no time stamp inside.
# Usage: cmake -DSOURCE=quorvel.1 -DOUTPUT=quorvel.1.gz -DVERSION=x.y -DGZIP=gzip -P man_page.cmake
file(READ "${SOURCE}" page)
string(REPLACE "\"quorvel\" \"User Commands\"" "\"quorvel ${VERSION}\" \"User Commands\""
       versioned "${page}")
if(versioned STREQUAL page)
  message(FATAL_ERROR "${SOURCE}: no .TH footer \"quorvel\" to put the version in")
endif()
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "${versioned}")
execute_process(COMMAND "${GZIP}" -9nf "${plain}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
