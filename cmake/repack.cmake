# Run by cpack once it has made the .zip (CPACK_POST_BUILD_SCRIPTS): packs the same files again,
# so that two builds make byte-identical packages whatever the time zone of the machine that
# packs. CPack lists the files in the order the file system returns them, and stores their times
# as local time of the packing machine (a .zip has no time zone); here the names are sorted and
# the times, SOURCE_DATE_EPOCH, which cpack has in its environment (see packaging.cmake), taken
# as UTC. The files are at the top of the .zip, with no folder around them: unpacked into a
# folder that goes on PATH, quorvel.exe is in that folder.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT CPACK_GENERATOR STREQUAL "ZIP")
    continue()
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}"
       "${CPACK_TEMPORARY_DIRECTORY}/*")
  list(SORT files)
  file(REMOVE "${package}")
  execute_process(COMMAND "${CPACK_QUORVEL_CMAKE}" -E env TZ=UTC
                          "${CPACK_QUORVEL_CMAKE}" -E tar cf "${package}" --format=zip -- ${files}
                  WORKING_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Packing ${package} again failed")
  endif()
endforeach()
