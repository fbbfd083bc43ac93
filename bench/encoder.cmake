# Encoder speed: every level on 44.1 kHz stereo 16-bit music-like audio.
add_executable(bench_encoder ${CMAKE_CURRENT_LIST_DIR}/encoder_bench.cpp)
target_link_libraries(bench_encoder PRIVATE
  alac_encoder alac_test_support alac_warnings benchmark::benchmark)
