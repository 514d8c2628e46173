# Debian packages from this build, one per install component:
#
#   component  package         contents
#   lib        libtalvix0      libtalvix.so.0 (SONAME) and libtalvix.so.<version>
#   dev        libtalvix-dev   the header, the libtalvix.so link, talvix.pc, the CMake package
#   tools      talvix-tools    talvix-play, talvix-view, the sample clip
#   python     python3-talvix  the talvix module (present when python/ installs anything)
#
# Made with `cpack -G DEB` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/ci.d/packages.sh). dpkg-shlibdeps computes each package's dependencies on
# Debian's libraries; ours on each other are exact versions. docs/packaging.md
# describes the packages, the versions and the ABI policy.

# Every install() names its component: a file in no package would be lost silently.
get_cmake_property(TALVIX_COMPONENTS COMPONENTS)
set(TALVIX_KNOWN_COMPONENTS lib dev tools python)
foreach(component IN LISTS TALVIX_COMPONENTS)
  if(NOT component IN_LIST TALVIX_KNOWN_COMPONENTS)
    message(FATAL_ERROR "install component '${component}' has no Debian package: every install() "
      "needs COMPONENT lib, dev, tools or python (cmake/TalvixPackaging.cmake)")
  endif()
endforeach()

set(TALVIX_MAINTAINER "The Talvix developers <developers@talvix.invalid>")

# The packages' version: the project's for a release, 0.3.0~dev+g<commit> for
# any other commit (cmake/TalvixBuildVersion.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/TalvixBuildVersion.cmake)
talvix_build_version(${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} TALVIX_PACKAGE_VERSION unused)
if(TALVIX_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
  set(TALVIX_CHANGELOG_ENTRY "Release ${PROJECT_VERSION}.")
else()
  set(TALVIX_CHANGELOG_ENTRY "Development build after ${PROJECT_VERSION}, not a release.")
endif()
set(TALVIX_PACKAGE_lib libtalvix0)
set(TALVIX_PACKAGE_dev libtalvix-dev)
set(TALVIX_PACKAGE_tools talvix-tools)
set(TALVIX_PACKAGE_python python3-talvix)

# /usr/share/doc/<package>/: the licence and a Debian changelog in each package.
# The changelog's date is SOURCE_DATE_EPOCH's when set (packages.sh sets it to
# the commit's), so rebuilding a commit gives the same file.
find_program(TALVIX_GZIP gzip REQUIRED)
string(TIMESTAMP TALVIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
  ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
execute_process(COMMAND ${TALVIX_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
# The lintian tags a package accepts on purpose, each with its reason.
foreach(component IN LISTS TALVIX_COMPONENTS)
  set(package ${TALVIX_PACKAGE_${component}})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/debian/lintian/${package})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian/${package}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()

# Manual pages of the host programs, made by help2man from their --help and
# --version, so they cannot drift from the programs (scripts/setup-debian.sh
# --tests installs help2man; without it, and in sanitizer builds, there are none).
find_program(TALVIX_HELP2MAN help2man)
if(TALVIX_HELP2MAN AND NOT TALVIX_SANITIZE)
  set(TALVIX_MAN_NAME_talvix-play "play a video file or stream through the Talvix engine")
  set(TALVIX_MAN_NAME_talvix-view "show a video file or stream in a window through the Talvix engine")
  set(pages)
  foreach(tool talvix-play talvix-view)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${TALVIX_HELP2MAN} --no-info --section 1 --name ${TALVIX_MAN_NAME_${tool}}
              --output ${page} $<TARGET_FILE:${tool}>
      COMMAND ${TALVIX_GZIP} -9 -n -f ${page}
      DEPENDS ${tool}
      COMMENT "Manual page of ${tool}"
      VERBATIM)
    list(APPEND pages ${page}.gz)
  endforeach()
  if(pages)
    add_custom_target(talvix_man_pages ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talvix)
set(CPACK_PACKAGE_VERSION ${TALVIX_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The Talvix developers")
set(CPACK_PACKAGE_CONTACT "${TALVIX_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${TALVIX_COMPONENTS})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVIX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Dependencies on Debian's libraries: dpkg-shlibdeps, which finds our own library
# in this build folder (a dependency on it comes from the component below).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# libtalvix0 carries a shlibs file (and the ldconfig trigger), so packages built
# against it get "libtalvix0 (>= version)" from their own dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

foreach(component IN LISTS TALVIX_KNOWN_COMPONENTS)
  string(TOUPPER ${component} C)
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${TALVIX_PACKAGE_${component}})
endforeach()

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The ldconfig cache through a trigger, as Debian asks, not by a call in postinst.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/libtalvix0/triggers
  ${CMAKE_CURRENT_LIST_DIR}/debian/libtalvix0/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/libtalvix0/postrm)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION "video-playback engine on FFmpeg - shared library
Talvix plays one video source per object - a local file or an HTTP or
RTSP stream - on a decoding thread of its own, and hands the host every
picture as packed BGR24 at the size it asks for, with its time:
picture by picture or free-running, with pause, seek and loop.
.
This package contains the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "video-playback engine on FFmpeg - development files
Talvix plays one video source per object on a decoding thread of its own
and hands the host every picture as packed BGR24 with its time.
.
This package contains the C++ header (C++17 or newer, no FFmpeg headers
needed), the link to the shared library, the pkg-config file (talvix)
and the CMake package (find_package(Talvix), target Talvix::talvix).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
# talvix-view draws its on-screen text in DejaVu Sans (without it: the bar only).
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS fonts-dejavu-core)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "video-playback engine on FFmpeg - host programs
Talvix plays one video source per object on a decoding thread of its own
and hands the host every picture as packed BGR24 with its time.
.
This package contains talvix-play, which plays a file or stream and
prints, writes as PNG or counts its pictures, talvix-view, which shows
it in a window, and a short sample clip that both play when no source
is given.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Byte-compiled on installation and cleaned on removal (py3compile, py3clean).
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/python3-talvix/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/python3-talvix/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "video-playback engine on FFmpeg - Python 3 module
Talvix plays one video source per object on a decoding thread of its own
and hands the host every picture as packed BGR24 with its time.
.
This package contains the talvix module for Python 3 (pictures as NumPy
arrays, iteration, seek, loop and pause) and talvix-scan, which computes
per-picture statistics of many sources on a Dask cluster.")
if("python" IN_LIST TALVIX_COMPONENTS)
  # The extension is built for one interpreter version (its ABI tag).
  if(DEFINED TALVIX_PYTHON_EXECUTABLE)
    set(python ${TALVIX_PYTHON_EXECUTABLE})
  else()
    set(python /usr/bin/python3)
  endif()
  execute_process(COMMAND ${python} -c
    "import sys; print('%d.%d;%d.%d' % (sys.version_info[0], sys.version_info[1], sys.version_info[0], sys.version_info[1] + 1))"
    OUTPUT_VARIABLE python_versions OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(GET python_versions 0 python_this)
  list(GET python_versions 1 python_next)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${python_this}~), python3 (<< ${python_next}), python3-numpy")
  # talvix.scan and talvix-scan run on Dask; the rest of the module does not need it.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-distributed")
endif()

include(CPack)
