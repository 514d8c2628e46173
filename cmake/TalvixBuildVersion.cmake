# The version a build calls itself, decided here once for the Debian packages and
# for the Python package (setup.py runs this file with `cmake -P`).
#
# A release is the commit tagged v<project version> (or a source tree without
# git history, as a release archive is): it is the project's version. Any other
# commit is a development build towards the next minor version and says so, with
# its commit: 0.3.0~dev+g1a2b3c4 for Debian (after 0.2.0, before 0.3.0 in dpkg's
# order), 0.3.0.dev0+g1a2b3c4 for Python (PEP 440).

# Sets <out_debian> and <out_python> in the caller's scope.
function(talvix_build_version source_dir version out_debian out_python)
  set(debian ${version})
  set(python ${version})
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${source_dir}/.git")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${source_dir}" describe --exact-match --tags
                            --match "v${version}" HEAD
                    RESULT_VARIABLE not_release OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${source_dir}" rev-parse --short=7 HEAD
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE no_commit ERROR_QUIET)
    if(not_release AND NOT no_commit)
      string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" numbers "${version}")
      math(EXPR next_minor "${CMAKE_MATCH_2} + 1")
      set(debian "${CMAKE_MATCH_1}.${next_minor}.0~dev+g${commit}")
      set(python "${CMAKE_MATCH_1}.${next_minor}.0.dev0+g${commit}")
    endif()
  endif()
  set(${out_debian} ${debian} PARENT_SCOPE)
  set(${out_python} ${python} PARENT_SCOPE)
endfunction()

# cmake -P cmake/TalvixBuildVersion.cmake: prints the Python form.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
  file(READ "${source_dir}/CMakeLists.txt" text)
  if(NOT text MATCHES "project\\(Talvix VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)")
    message(FATAL_ERROR "no project(Talvix VERSION x.y.z) in ${source_dir}/CMakeLists.txt")
  endif()
  talvix_build_version("${source_dir}" "${CMAKE_MATCH_1}" debian python)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${python}")
endif()
