# The tools' output path: decoded words into WAV bytes, one pass per block.
add_executable(bench_wav_output ${CMAKE_CURRENT_LIST_DIR}/wav_output_bench.cpp)
target_link_libraries(bench_wav_output PRIVATE alac_media alac_warnings benchmark::benchmark)
