# The module's heap use through the substitute host: real encoded streams, counted at the
# platform's allocator.
add_executable(module_heap_test ${CMAKE_CURRENT_LIST_DIR}/module_heap_test.cpp)
target_link_libraries(module_heap_test PRIVATE alac_host alac_encoder alac_media
  alac_platform_headers alac_test_support alac_warnings GTest::gtest GTest::gtest_main)
# The output word rule of the conformance kit.
target_include_directories(module_heap_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/alac-conform)
gtest_discover_tests(module_heap_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
