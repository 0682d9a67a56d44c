# Makes the installed manual page from docs/quorvel.1: the project version and the build's
# date go into the page's footer (the version lives only in the top CMakeLists.txt, the date
# comes from the last commit), then the page is compressed the way Debian wants it: gzip -9,
# no name and no time stamp inside.
# Usage: cmake -DSOURCE=quorvel.1 -DOUTPUT=quorvel.1.gz -DVERSION=x.y -DDATE=YYYY-MM-DD
#              -DGZIP=gzip -P man_page.cmake
file(READ "${SOURCE}" page)
set(title_pattern "\n\\.TH QUORVEL 1 [0-9-]+ \"quorvel\" \"User Commands\"\n")
set(title "\n.TH QUORVEL 1 ${DATE} \"quorvel ${VERSION}\" \"User Commands\"\n")
string(REGEX REPLACE "${title_pattern}" "${title}" versioned "${page}")
if(versioned STREQUAL page)
  message(FATAL_ERROR "${SOURCE}: no .TH line with a date and the footer \"quorvel\" to "
                      "put the date and version in")
endif()
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "${versioned}")
execute_process(COMMAND "${GZIP}" -9nf "${plain}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip failed on ${plain}")
endif()
