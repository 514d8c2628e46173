# talvix.scan and talvix-scan: pytest against real Dask processes on 127.0.0.1 (the
# embedded LocalCluster, and dask-scheduler / dask-worker processes the tests start
# and stop by pid), on clips the ffmpeg CLI makes.
#
# Plain build only: what these tests add is the scan's Python and Dask's, and a
# sanitized extension inside a tree of spawned interpreters would need the
# sanitizer runtime preloaded into every one of them. The engine under the
# extension is covered by the sanitized C++ suites.

if(TARGET talvix_python AND NOT TALVIX_SANITIZE)
  execute_process(COMMAND ${TALVIX_PYTHON_EXECUTABLE} -c "import distributed, dask, pytest, numpy"
                  RESULT_VARIABLE TALVIX_SCAN_MODULES_MISSING OUTPUT_QUIET ERROR_QUIET)
  find_program(TALVIX_DASK_SCHEDULER dask-scheduler HINTS /usr/bin)
  find_program(TALVIX_DASK_WORKER dask-worker HINTS /usr/bin)
  if(TALVIX_SCAN_MODULES_MISSING OR NOT TALVIX_DASK_SCHEDULER OR NOT TALVIX_DASK_WORKER)
    if(DEFINED ENV{CI})
      message(FATAL_ERROR "scan tests: python3-distributed, python3-dask or python3-pytest "
                          "missing for ${TALVIX_PYTHON_EXECUTABLE} (CI needs them)")
    endif()
    message(STATUS "scan tests: python3-distributed, python3-dask or python3-pytest missing; skipped")
  else()
    foreach(area embedded cluster failures)
      add_test(NAME scan.${area}
        COMMAND ${TALVIX_PYTHON_EXECUTABLE} -m pytest -q
                --basetemp=${CMAKE_CURRENT_BINARY_DIR}/scan-${area}
                ${CMAKE_CURRENT_SOURCE_DIR}/scan/test_${area}.py)
      set_tests_properties(scan.${area} PROPERTIES
        LABELS scan TIMEOUT 300
        ENVIRONMENT "PYTHONPATH=${TALVIX_PYTHON_BUILD_DIR};PYTHONDONTWRITEBYTECODE=1;TALVIX_SCAN_COMMAND=${PROJECT_SOURCE_DIR}/tools/talvix-scan")
    endforeach()
  endif()
endif()
