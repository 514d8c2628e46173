# Long runs: hundreds of lifecycles on one object, eight objects at once, with
# descriptors, threads and resident memory checked for growth.
set(TALVIX_TEST_LABEL soak)
talvix_add_test(soak_test soak_test.cpp)
if(TALVIX_SANITIZE)
  # Their allocators make resident memory meaningless as a leak measure there.
  target_compile_definitions(soak_test PRIVATE TALVIX_SOAK_SANITIZED)
endif()
