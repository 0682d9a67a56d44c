# Reproducible builds: two builds of the same commit, in any two directories at any two times,
# give byte-identical programs and packages.
#
# Every date of a build comes from one place, QUORVEL_SOURCE_DATE_EPOCH (seconds since 1970,
# UTC): the environment's SOURCE_DATE_EPOCH when set (dpkg-buildpackage sets it to the date of
# debian/changelog's top entry), otherwise the time of the last commit, or in a source release
# the time written into its file SOURCE_DATE_EPOCH (scripts/source-release). It dates the
# manual page, and CPack stamps every file of the Windows .zip with it. QUORVEL_RELEASE_DATE is
# that moment in the form the manual page uses (YYYY-MM-DD, UTC).
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QUORVEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(EXISTS "${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH")
  file(STRINGS "${PROJECT_SOURCE_DIR}/SOURCE_DATE_EPOCH" QUORVEL_SOURCE_DATE_EPOCH LIMIT_COUNT 1)
else()
  set(QUORVEL_SOURCE_DATE_EPOCH "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only a repository whose top is this source tree counts: sources unpacked inside some
    # other checkout must not take that checkout's date.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE git_top
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" source_top)
    if(NOT git_failed AND git_top STREQUAL source_top)
      execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                      OUTPUT_VARIABLE QUORVEL_SOURCE_DATE_EPOCH
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # A new commit, a checkout or a merge moves HEAD and writes its log: configure again
      # so that the dates follow.
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute
                              --git-path logs/HEAD
                      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE head_log
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(head_log AND EXISTS "${head_log}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${head_log}")
      endif()
    endif()
  endif()
  if(NOT QUORVEL_SOURCE_DATE_EPOCH)
    string(TIMESTAMP QUORVEL_SOURCE_DATE_EPOCH "%s" UTC)
    # Said as it is: a checkout on a machine without git is still a checkout.
    if(NOT GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
      message(WARNING "git is not installed, so the last commit cannot date the build and "
                      "SOURCE_DATE_EPOCH is not set: the build is dated now, so its packages "
                      "cannot be reproduced. Install git (apt-get install git), or set "
                      "SOURCE_DATE_EPOCH to the release's time, to build them reproducibly.")
    else()
      message(WARNING "Not a git checkout and SOURCE_DATE_EPOCH is not set: the build is dated "
                      "now, so its packages cannot be reproduced. Set SOURCE_DATE_EPOCH to the "
                      "release's time to build them reproducibly.")
    endif()
  endif()
endif()
if(NOT QUORVEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not "
                      "\"${QUORVEL_SOURCE_DATE_EPOCH}\"")
endif()

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set, instead of the current time.
set(ENV{SOURCE_DATE_EPOCH} "${QUORVEL_SOURCE_DATE_EPOCH}")
string(TIMESTAMP QUORVEL_RELEASE_DATE "%Y-%m-%d" UTC)

# No path of the machine that builds goes into an object file (__FILE__ in assertions, the
# names of sources in debug information and symbol tables). The debug build keeps its real
# paths, for the debugger.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # The later map is tried first: the build tree may lie inside the source tree.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>"
                      "$<$<NOT:$<CONFIG:Debug>>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=>")
endif()

# A Windows program carries a time in its PE header (and a checksum over it): the linker writes
# SOURCE_DATE_EPOCH there when its environment has it, else the current time. (strip, which CPack
# runs, writes it again the same way, and cpack has SOURCE_DATE_EPOCH: see packaging.cmake.)
if(WIN32 AND NOT CMAKE_CXX_LINKER_LAUNCHER)
  set(CMAKE_CXX_LINKER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;SOURCE_DATE_EPOCH=${QUORVEL_SOURCE_DATE_EPOCH}")
endif()
