# Hostile input and flag stress: broken sources, absurd arguments and calls,
# and a host writing the flags at random while the thread plays.
set(TALVIX_TEST_LABEL hostile)
talvix_add_test(hostile_test hostile_test.cpp)
set(TALVIX_TEST_LABEL stress)
talvix_add_test(stress_test stress_test.cpp)
