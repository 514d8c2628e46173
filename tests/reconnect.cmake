# Automatic reconnection of live network sources against real servers on
# 127.0.0.1 (our GStreamer RTSP server, nginx), killed, frozen and restarted by
# pid; talvix-play's --reconnect as a user runs it.
set(TALVIX_TEST_LABEL reconnect)
talvix_add_test(reconnect_test reconnect_test.cpp)
target_link_libraries(reconnect_test PRIVATE talvix_net_support)
if(TARGET talvix_rtsp_server)
  add_dependencies(reconnect_test talvix_rtsp_server)
endif()
if(TARGET talvix-play)
  target_compile_definitions(reconnect_test PRIVATE TALVIX_PLAY_EXE="$<TARGET_FILE:talvix-play>")
  add_dependencies(reconnect_test talvix-play)
endif()

# OpenFileAsync: a camera that is down when the monitor starts.
talvix_add_test(open_async_test open_async_test.cpp)
target_link_libraries(open_async_test PRIVATE talvix_net_support)
if(TARGET talvix_rtsp_server)
  add_dependencies(open_async_test talvix_rtsp_server)
endif()
