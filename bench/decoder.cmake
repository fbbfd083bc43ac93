# Decoding speed: the codec core's decode_frame alone over encoder-made streams, and the whole
# module loaded with dlopen by the substitute host, one process call per packet.
add_executable(bench_decoder ${CMAKE_CURRENT_LIST_DIR}/decoder_bench.cpp)
target_link_libraries(bench_decoder PRIVATE
  alac_core alac_platform alac_encoder alac_host alac_test_support alac_warnings
  benchmark::benchmark)
# The module is loaded at run time from the build tree, never linked.
add_dependencies(bench_decoder alac_dec_lumo_v2)
