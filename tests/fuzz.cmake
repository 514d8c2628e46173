# Fuzzing. The libFuzzer target needs clang and builds only with TALVIX_BUILD_FUZZ
# (scripts/ci.d/fuzz.sh). Every build replays the inputs kept in fuzz/regressions
# through the same harness, one test each, with the build's own sanitizers.
if(TALVIX_BUILD_FUZZ)
  add_subdirectory(fuzz)
endif()

add_executable(talvix_fuzz_replay fuzz/LifecycleFuzzer.cpp fuzz/Replay.cpp)
target_link_libraries(talvix_fuzz_replay PRIVATE Talvix::talvix PkgConfig::FFMPEG Threads::Threads)
talvix_enable_warnings(talvix_fuzz_replay)
talvix_enable_sanitizers(talvix_fuzz_replay)

# FFmpeg is not instrumented, so ASan misses what libswscale or a decoder writes
# past one of our buffers (the heap is corrupted, a later free may or may not
# notice). The plain build replays under valgrind, which sees every write.
if(NOT TALVIX_SANITIZE)
  find_program(TALVIX_VALGRIND valgrind)
endif()
set(TALVIX_REPLAY_LAUNCHER "")
if(TALVIX_VALGRIND)
  # Uninitialised-value reports come from FFmpeg's SIMD code reading its own
  # padding; only invalid reads and writes count.
  set(TALVIX_REPLAY_LAUNCHER ${TALVIX_VALGRIND} -q --error-exitcode=1 --undef-value-errors=no)
endif()

file(GLOB TALVIX_FUZZ_REGRESSIONS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/regressions/*)
list(FILTER TALVIX_FUZZ_REGRESSIONS EXCLUDE REGEX "\\.md$")
foreach(input ${TALVIX_FUZZ_REGRESSIONS})
  get_filename_component(name ${input} NAME)
  add_test(NAME fuzz_regression.${name}
           COMMAND ${TALVIX_REPLAY_LAUNCHER} $<TARGET_FILE:talvix_fuzz_replay> ${input})
  set_tests_properties(fuzz_regression.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
