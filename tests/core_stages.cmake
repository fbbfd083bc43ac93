# Unit tests of the codec core's stages: bit reader, residual decoder, predictor, writers.
add_executable(core_stages_test
  ${CMAKE_CURRENT_LIST_DIR}/bit_utilities_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ag_dec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dp_dec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix_dec_test.cpp)
target_link_libraries(core_stages_test PRIVATE
  alac_core alac_platform alac_warnings alac_test_support GTest::gtest_main)
gtest_discover_tests(core_stages_test NO_PRETTY_VALUES TEST_PREFIX "stages." PROPERTIES LABELS core)
