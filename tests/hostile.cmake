# Hostile input and flag stress: broken sources, absurd arguments and calls,
# and a host writing the flags at random while the thread plays.
set(TALVIX_TEST_LABEL hostile)
talvix_add_test(hostile_test hostile_test.cpp)
target_compile_definitions(hostile_test PRIVATE TALVIX_TEST_SANITIZE="${TALVIX_SANITIZE}")
set(TALVIX_TEST_LABEL stress)
talvix_add_test(stress_test stress_test.cpp)

# Hostile network peers (tests/support/hostile_peer.py on 127.0.0.1), each case a
# host session in a child process whose peak memory and CPU time the test reads.
# The cases run as CTest tests of their own, in parallel; the slowest waits for
# the default 15 s open time-out.
find_program(TALVIX_HOSTILE_PYTHON3 python3 HINTS /usr/bin)
if(NOT TALVIX_HOSTILE_PYTHON3)
  set(TALVIX_HOSTILE_PYTHON3 python3)
endif()
add_executable(talvix_hostile_session support/hostile_session.cpp)
target_link_libraries(talvix_hostile_session PRIVATE Talvix::talvix Threads::Threads)
talvix_enable_warnings(talvix_hostile_session)
talvix_enable_sanitizers(talvix_hostile_session)

set(TALVIX_TEST_LABEL "hostile;network")
talvix_add_test(hostile_peer_test hostile_peer_test.cpp)
target_link_libraries(hostile_peer_test PRIVATE talvix_net_support)
target_compile_definitions(hostile_peer_test PRIVATE
  TALVIX_TEST_PYTHON3="${TALVIX_HOSTILE_PYTHON3}"
  TALVIX_HOSTILE_PEER="${CMAKE_CURRENT_SOURCE_DIR}/support/hostile_peer.py"
  TALVIX_HOSTILE_SESSION="$<TARGET_FILE:talvix_hostile_session>"
  TALVIX_TEST_SANITIZE="${TALVIX_SANITIZE}")
add_dependencies(hostile_peer_test talvix_hostile_session)
if(TARGET talvix-play)
  target_compile_definitions(hostile_peer_test PRIVATE TALVIX_PLAY_EXE="$<TARGET_FILE:talvix-play>")
  add_dependencies(hostile_peer_test talvix-play)
endif()
