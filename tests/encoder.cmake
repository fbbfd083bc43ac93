# Encoder tests: round trips through the codec core, the coder stages against the core's
# decoding stages, media files, and the alac-encode command line.
add_executable(encoder_test
  ${CMAKE_CURRENT_LIST_DIR}/encoder_roundtrip_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encoder_stages_test.cpp)
target_link_libraries(encoder_test PRIVATE
  alac_encoder alac_core_stages alac_core alac_platform alac_media alac_test_support alac_warnings
  GTest::gtest_main)
gtest_discover_tests(encoder_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)

add_executable(encoder_files_test ${CMAKE_CURRENT_LIST_DIR}/encoder_files_test.cpp)
target_link_libraries(encoder_files_test PRIVATE
  alac_encoder alac_core alac_platform alac_media alac_test_support alac_warnings
  GTest::gtest_main)
target_compile_definitions(encoder_files_test PRIVATE
  ALAC_ENCODE_PATH="${ALAC_TEST_RUN_PREFIX}$<TARGET_FILE:alac-encode>")
add_dependencies(encoder_files_test alac-encode)
gtest_discover_tests(encoder_files_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
