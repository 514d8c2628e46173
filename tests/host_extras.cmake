# What hosts need beyond the core interface: the last failure in words, the
# per-object FFmpeg log, stream information and auto-rotation. The failure cases
# that need servers (refused port, RTSP 404) use the network test servers.
set(TALVIX_TEST_LABEL host_extras)
talvix_add_test(host_extras_test host_extras_test.cpp failure_kind_test.cpp)
# Internal units tested on their own (the library exports only the class).
target_link_libraries(host_extras_test PRIVATE talvix_net_support talvix_internal)
if(TARGET talvix_rtsp_server)
  add_dependencies(host_extras_test talvix_rtsp_server)
endif()
