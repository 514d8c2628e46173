# talvix.scan and the talvix-scan command (docs/scan.md): part of the python
# component, so they land in python3-talvix. Included by python/CMakeLists.txt
# once the package's build and install folders are known.

set(TALVIX_SCAN_MODULES scan.py scan_cli.py scan_stats.py)
foreach(f ${TALVIX_SCAN_MODULES})
  configure_file(${PROJECT_SOURCE_DIR}/python/talvix/${f} ${TALVIX_PYTHON_PACKAGE_DIR}/${f} COPYONLY)
endforeach()
list(TRANSFORM TALVIX_SCAN_MODULES PREPEND ${PROJECT_SOURCE_DIR}/python/talvix/)
install(FILES ${TALVIX_SCAN_MODULES} DESTINATION ${TALVIX_PYTHON_INSTALL_DIR}/talvix COMPONENT python)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/talvix-scan DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT python)

# Its manual page, made by help2man from --help and --version as the other host
# programs' are. The command runs from the build tree through a wrapper that
# points the interpreter at the build tree's package. Not in sanitizer builds: the
# extension there needs the sanitizer runtime preloaded.
find_program(TALVIX_HELP2MAN help2man)
find_program(TALVIX_GZIP gzip)
if(TALVIX_HELP2MAN AND TALVIX_GZIP AND NOT TALVIX_SANITIZE)
  set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/scan-in-build/talvix-scan)
  file(GENERATE OUTPUT ${wrapper}
    CONTENT "#!/bin/sh\nPYTHONPATH='${CMAKE_CURRENT_BINARY_DIR}' PYTHONDONTWRITEBYTECODE=1 exec '${Python3_EXECUTABLE}' '${PROJECT_SOURCE_DIR}/tools/talvix-scan' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(page ${PROJECT_BINARY_DIR}/man/talvix-scan.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${TALVIX_HELP2MAN} --no-info --section 1
            --name "per-picture statistics of many video sources on a Dask cluster"
            --output ${page} ${wrapper}
    COMMAND ${TALVIX_GZIP} -9 -n -f ${page}
    DEPENDS talvix_python ${PROJECT_SOURCE_DIR}/tools/talvix-scan
            ${PROJECT_SOURCE_DIR}/python/talvix/scan_cli.py
    COMMENT "Manual page of talvix-scan"
    VERBATIM)
  add_custom_target(talvix_scan_man_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT python)
endif()
