# quorvel_add_resources(target): compiles the version record, the icon and the application
# manifest into a Windows executable with the toolchain's resource compiler. The version numbers
# are the project's; the icon is drawn by make_icon.py at build time.
function(quorvel_add_resources target)
  find_program(QUORVEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(res_dir ${PROJECT_SOURCE_DIR}/res)
  set(QUORVEL_ICON_FILE ${CMAKE_CURRENT_BINARY_DIR}/quorvel.ico)
  add_custom_command(OUTPUT ${QUORVEL_ICON_FILE}
                     COMMAND ${QUORVEL_PYTHON} ${res_dir}/make_icon.py ${QUORVEL_ICON_FILE}
                     DEPENDS ${res_dir}/make_icon.py
                     COMMENT "Drawing quorvel.ico")

  # VERSIONINFO wants the four numbers separated by commas.
  string(REPLACE "." "," QUORVEL_FILE_VERSION_LIST ${PROJECT_VERSION})
  string(REPLACE "." "," QUORVEL_PRODUCT_VERSION_LIST ${QUORVEL_PRODUCT_VERSION})
  set(QUORVEL_MANIFEST_FILE ${res_dir}/quorvel.manifest)
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/quorvel.rc)
  configure_file(${res_dir}/quorvel.rc.in ${rc_file} @ONLY)
  set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS
                              "${QUORVEL_ICON_FILE};${QUORVEL_MANIFEST_FILE}")
  target_sources(${target} PRIVATE ${rc_file})
endfunction()
