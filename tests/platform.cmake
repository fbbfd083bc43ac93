# The platform stand-in's own behaviour: thread safety of its logs and counters.
find_package(Threads REQUIRED)
add_executable(platform_test ${CMAKE_CURRENT_LIST_DIR}/platform_threads_test.cpp)
target_link_libraries(platform_test PRIVATE alac_platform alac_warnings Threads::Threads
  GTest::gtest GTest::gtest_main)
gtest_discover_tests(platform_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
