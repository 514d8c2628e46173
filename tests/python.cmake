# The Python package's pytest suite (python/tests), one CTest case per test file so
# they run in parallel. They import the build tree's package (PYTHONPATH) and
# share the test media folder; the RTSP cases use the test RTSP server.
if(NOT TARGET talvix_python)
  return()
endif()

execute_process(COMMAND ${TALVIX_PYTHON_EXECUTABLE} -c "import pytest, numpy"
                RESULT_VARIABLE TALVIX_PYTEST_MISSING OUTPUT_QUIET ERROR_QUIET)
if(TALVIX_PYTEST_MISSING)
  if(DEFINED ENV{CI})
    message(FATAL_ERROR "Python tests: python3-pytest or python3-numpy missing (CI needs them)")
  endif()
  message(STATUS "Python tests: python3-pytest not found; the Python tests are not registered")
  return()
endif()

set(TALVIX_PYTHON_TEST_ENV
  "PYTHONPATH=${TALVIX_PYTHON_BUILD_DIR}"
  "PYTHONDONTWRITEBYTECODE=1"
  "TALVIX_TEST_MEDIA_DIR=${TALVIX_TEST_MEDIA_DIR}")
if(TARGET talvix_rtsp_server)
  list(APPEND TALVIX_PYTHON_TEST_ENV "TALVIX_RTSP_SERVER=$<TARGET_FILE:talvix_rtsp_server>")
endif()

# Sanitizer builds: the interpreter is not instrumented, so the runtime is
# preloaded into it, with libstdc++ (the interpreter does not link it, and the
# runtime's exception interceptor must find it at start-up). Python's own
# allocator is bypassed so that every object is a malloc ASan watches.
if(TALVIX_SANITIZE MATCHES "address")
  set(TALVIX_SANITIZER_RUNTIME libasan.so)
  # Memory errors stay fatal, but not leaks: the interpreter leaves its own
  # objects (code objects, interned strings) unfreed at exit, and with its frames
  # unwound by frame pointers they cannot be told from ours by a suppression.
  # Our leaks are caught by the plain build's open/close soak (resident memory)
  # and by the C++ suites.
  list(APPEND TALVIX_PYTHON_TEST_ENV "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0")
elseif(TALVIX_SANITIZE MATCHES "thread")
  set(TALVIX_SANITIZER_RUNTIME libtsan.so)
endif()
if(NOT TALVIX_SANITIZE)
  # test_installed.py installs this build tree (the plain build only, as the
  # packaging tests do).
  list(APPEND TALVIX_PYTHON_TEST_ENV "TALVIX_BUILD_DIR=${PROJECT_BINARY_DIR}")
endif()
if(TALVIX_SANITIZER_RUNTIME)
  set(preload "")
  foreach(lib ${TALVIX_SANITIZER_RUNTIME} libstdc++.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND preload ${path})
  endforeach()
  list(JOIN preload ":" preload)
  list(APPEND TALVIX_PYTHON_TEST_ENV "LD_PRELOAD=${preload}" "PYTHONMALLOC=malloc"
                                     "TALVIX_TEST_SANITIZED=1")
endif()

file(GLOB TALVIX_PYTHON_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/tests/test_*.py)
foreach(test_file ${TALVIX_PYTHON_TESTS})
  get_filename_component(name ${test_file} NAME_WE)
  string(REGEX REPLACE "^test_" "" name ${name})
  add_test(NAME python.${name}
    COMMAND ${TALVIX_PYTHON_EXECUTABLE} -m pytest -q -p no:cacheprovider -rs ${test_file}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/python/tests)
  set_tests_properties(python.${name} PROPERTIES
    LABELS python TIMEOUT 300 ENVIRONMENT "${TALVIX_PYTHON_TEST_ENV}")
endforeach()
# It runs `cmake --install` on this build tree, which rewrites install_manifest.txt
# here: one install of the tree at a time.
if(TEST python.installed)
  set_tests_properties(python.installed PROPERTIES RESOURCE_LOCK talvix_build_tree_install)
endif()
