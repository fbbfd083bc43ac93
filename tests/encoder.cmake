# Encoder tests: round trips through the codec core, the coder stages against the core's
# decoding stages, media files, and the alac-encode command line.
if(TARGET alac_encoder AND TARGET alac_core)
  add_executable(encoder_test
    ${CMAKE_CURRENT_LIST_DIR}/encoder_roundtrip_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/encoder_stages_test.cpp)
  target_link_libraries(encoder_test PRIVATE
    alac_encoder alac_core alac_platform alac_media alac_test_support alac_warnings
    GTest::gtest_main)
  gtest_discover_tests(encoder_test DISCOVERY_TIMEOUT 60)
endif()
