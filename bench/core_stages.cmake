# Speed of the codec core's hot stages: residual decoding, prediction and the writers.
add_executable(bench_core_stages ${CMAKE_CURRENT_LIST_DIR}/core_stages_bench.cpp)
target_link_libraries(bench_core_stages PRIVATE
  alac_test_support alac_core_stages alac_core alac_platform alac_encoder alac_warnings benchmark::benchmark)
