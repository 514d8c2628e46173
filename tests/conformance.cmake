# Pictures against ffmpeg's own conversion of the same pictures (tests/conformance_test.cpp).
set(TALVIX_TEST_LABEL conformance)
talvix_add_test(conformance_test conformance_test.cpp)
