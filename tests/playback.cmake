# Playback beyond the basics: continuity of the picture sequence when the host's
# controls meet, seeks and loops on each common container, and the latest-picture
# copy and picture wait. (After network.cmake: the live case uses its servers.)
set(TALVIX_TEST_LABEL playback)
talvix_add_test(continuity_test continuity_test.cpp)
target_link_libraries(continuity_test PRIVATE talvix_net_support)
if(TARGET talvix_rtsp_server)
  add_dependencies(continuity_test talvix_rtsp_server)
endif()
talvix_add_test(latest_picture_test latest_picture_test.cpp)
talvix_add_test(container_seek_test container_seek_test.cpp)
