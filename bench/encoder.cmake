# Encoder speed: default and fast levels on 44.1 kHz stereo 16-bit music-like audio.
if(TARGET benchmark::benchmark)
  if(TARGET alac_encoder)
    add_executable(bench_encoder ${CMAKE_CURRENT_LIST_DIR}/encoder_bench.cpp)
    target_include_directories(bench_encoder PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(bench_encoder PRIVATE alac_encoder alac_warnings benchmark::benchmark)
  endif()
endif()
