# Pictures against ffmpeg's own conversion of the same pictures (tests/conformance_test.cpp).
set(TALVIX_TEST_LABEL conformance)
talvix_add_test(conformance_test conformance_test.cpp)
# The 4K cases, under a label of their own: in the plain build only, where they take
# seconds (under the sanitizers each 4K picture's conversion and comparison takes
# many times as long).
if(NOT TALVIX_SANITIZE)
  set(TALVIX_TEST_LABEL conformance_slow)
  talvix_add_test(conformance_slow_test conformance_test.cpp)
  target_compile_definitions(conformance_slow_test PRIVATE TALVIX_CONFORMANCE_SLOW=1)
endif()
