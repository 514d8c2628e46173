# Random access: FrameReader against ffmpeg's full decode on every common container,
# and its index and batch planner as units.
set(TALVIX_TEST_LABEL playback)
talvix_add_test(frame_reader_test frame_reader_test.cpp)
talvix_add_test(batch_plan_test batch_plan_test.cpp
  ${PROJECT_SOURCE_DIR}/Talvix/playback/BatchPlan.cpp
  ${PROJECT_SOURCE_DIR}/Talvix/playback/FrameIndex.cpp)
target_include_directories(batch_plan_test PRIVATE ${PROJECT_SOURCE_DIR}/Talvix)
