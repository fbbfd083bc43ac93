# Tests of the media library: container round trips, the channel map, malformed files.
add_executable(media_test
  ${CMAKE_CURRENT_LIST_DIR}/media_caf_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_channel_map_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_malformed_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_md5_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_memory_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_mp4_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_stream_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_tags_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_wav_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tools/alac-decode/background_md5.cpp)
find_package(Threads REQUIRED)
target_include_directories(media_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tools/alac-decode)
target_link_libraries(media_test PRIVATE alac_media Threads::Threads alac_warnings GTest::gtest
  GTest::gtest_main)
gtest_discover_tests(media_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
