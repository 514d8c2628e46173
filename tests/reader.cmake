# Random access: FrameReader against ffmpeg's full decode on every common container,
# and its index and batch planner as units.
set(TALVIX_TEST_LABEL playback)
talvix_add_test(frame_reader_test frame_reader_test.cpp)
talvix_add_test(batch_plan_test batch_plan_test.cpp)
target_link_libraries(batch_plan_test PRIVATE talvix_internal)
