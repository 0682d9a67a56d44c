# Run by cpack once it has made a package (CPACK_POST_BUILD_SCRIPTS): packs the same files
# again, so that two builds make byte-identical packages whatever the time zone and umask of
# the machine that packs. The times in them are SOURCE_DATE_EPOCH, which cpack has in its
# environment (see packaging.cmake).
# - .zip: CPack lists the files in the order the file system returns them, and stores their
#   times as local time of the packing machine (a .zip has no time zone); here the names are
#   sorted and the times taken as UTC.
# - .deb: CPack gives the package's directories, and the members of its ar container, the
#   modes of the packing machine's umask (a umask of 077 makes /usr/share/doc/quorvel
#   unreadable to users); here every mode becomes the owner's for everyone, less the right to
#   write, and dpkg-deb packs the tree again, in name order, owned by root.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(CPACK_GENERATOR STREQUAL "ZIP")
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}"
         "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(SORT files)
    file(REMOVE "${package}")
    execute_process(COMMAND "${CPACK_QUORVEL_CMAKE}" -E env TZ=UTC
                            "${CPACK_QUORVEL_CMAKE}" -E tar cf "${package}" --format=zip -- ${files}
                    WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}" RESULT_VARIABLE failed)
  elseif(CPACK_GENERATOR STREQUAL "DEB")
    set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND chmod -R u+rw,go=u,go-w "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE "${package}")
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
                    OUTPUT_QUIET RESULT_VARIABLE failed)
  else()
    continue()
  endif()
  if(failed)
    message(FATAL_ERROR "Packing ${package} again failed")
  endif()
endforeach()
