# The public header states the version a host compiles against
# (TALVIX_VERSION_MAJOR/MINOR/PATCH/STRING); project(VERSION) gives the SONAME, the
# CMake package version, talvix.pc and the Debian packages. The two must not drift
# apart: a release bumps both, and configuring stops if they differ.
function(talvix_check_header_version header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
  file(READ "${header}" text)
  foreach(part MAJOR MINOR PATCH)
    if(NOT text MATCHES "#define TALVIX_VERSION_${part} ([0-9]+)")
      message(FATAL_ERROR "${header} defines no TALVIX_VERSION_${part}")
    endif()
    set(header_${part} "${CMAKE_MATCH_1}")
  endforeach()
  if(NOT text MATCHES "#define TALVIX_VERSION_STRING \"([^\"]*)\"")
    message(FATAL_ERROR "${header} defines no TALVIX_VERSION_STRING")
  endif()
  set(header_string "${CMAKE_MATCH_1}")
  set(header_numbers "${header_MAJOR}.${header_MINOR}.${header_PATCH}")
  if(NOT header_numbers STREQUAL PROJECT_VERSION OR NOT header_string STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "version mismatch: project(VERSION ${PROJECT_VERSION}) in CMakeLists.txt, "
      "but ${header} says ${header_numbers} (macros) and \"${header_string}\" (string); "
      "change both together")
  endif()
endfunction()
