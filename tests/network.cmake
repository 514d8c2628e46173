# Network sources against real servers on 127.0.0.1: nginx (HTTP with byte
# ranges), our RTSP server on GStreamer's RTSP server library, a stalling HTTP
# server in Python and in-process fault sockets.

pkg_check_modules(GST_RTSP_SERVER IMPORTED_TARGET gstreamer-rtsp-server-1.0 gstreamer-1.0)
find_program(TALVIX_NGINX nginx HINTS /usr/sbin /sbin)
find_program(TALVIX_PYTHON3 python3 HINTS /usr/bin)

# CI installs every server (scripts/setup-debian.sh --tests): there a missing one
# is a broken set-up, not a reason to skip.
if(DEFINED ENV{CI})
  if(NOT GST_RTSP_SERVER_FOUND)
    message(FATAL_ERROR "network tests: gstreamer-rtsp-server-1.0 not found (CI needs it)")
  endif()
  if(NOT TALVIX_NGINX OR NOT TALVIX_PYTHON3)
    message(FATAL_ERROR "network tests: nginx or python3 not found (CI needs both)")
  endif()
endif()

set(TALVIX_RTSP_SERVER_BIN "")
if(GST_RTSP_SERVER_FOUND)
  # A helper program, not part of the library: no sanitizers (GStreamer is not
  # built for them), warnings as everywhere.
  add_executable(talvix_rtsp_server support/rtsp_server.cpp)
  target_link_libraries(talvix_rtsp_server PRIVATE PkgConfig::GST_RTSP_SERVER)
  talvix_enable_warnings(talvix_rtsp_server)
  set(TALVIX_RTSP_SERVER_BIN $<TARGET_FILE:talvix_rtsp_server>)
else()
  message(STATUS "network tests: gstreamer-rtsp-server-1.0 not found; RTSP cases will skip")
endif()
if(NOT TALVIX_NGINX)
  set(TALVIX_NGINX "")
endif()
if(NOT TALVIX_PYTHON3)
  set(TALVIX_PYTHON3 python3)
endif()

add_library(talvix_net_support STATIC support/NetServers.cpp)
target_include_directories(talvix_net_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_compile_definitions(talvix_net_support PRIVATE
  TALVIX_RTSP_SERVER_BIN="${TALVIX_RTSP_SERVER_BIN}"
  TALVIX_NGINX_BIN="${TALVIX_NGINX}"
  TALVIX_PYTHON3="${TALVIX_PYTHON3}"
  TALVIX_TEST_SUPPORT_DIR="${CMAKE_CURRENT_SOURCE_DIR}/support")
target_compile_features(talvix_net_support PUBLIC cxx_std_20)
talvix_enable_warnings(talvix_net_support)
talvix_enable_sanitizers(talvix_net_support)

set(TALVIX_TEST_LABEL network)
talvix_add_test(network_test network_test.cpp)
target_link_libraries(network_test PRIVATE talvix_net_support)
if(TARGET talvix_rtsp_server)
  add_dependencies(network_test talvix_rtsp_server)
endif()

# Which pictures a synchronized host gets from a live camera (SetLiveLatency).
talvix_add_test(live_latency_test live_latency_test.cpp)
target_link_libraries(live_latency_test PRIVATE talvix_net_support)
if(TARGET talvix_rtsp_server)
  add_dependencies(live_latency_test talvix_rtsp_server)
endif()

# Opening a live source: a short stream-information read, nothing lost when the
# parameters come late.
talvix_add_test(live_open_test live_open_test.cpp)
target_link_libraries(live_open_test PRIVATE talvix_net_support)
if(TARGET talvix_rtsp_server)
  add_dependencies(live_open_test talvix_rtsp_server)
endif()
