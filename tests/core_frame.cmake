# Frame decoder tests: whole frames built bit by bit, decoded through the codec core.
add_executable(ALACDecoder_test ${CMAKE_CURRENT_LIST_DIR}/ALACDecoder_test.cpp)
target_link_libraries(ALACDecoder_test PRIVATE alac_core alac_platform alac_warnings
                      alac_test_support GTest::gtest_main)
gtest_discover_tests(ALACDecoder_test NO_PRETTY_VALUES PROPERTIES LABELS core)
