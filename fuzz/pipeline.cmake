# alac-decode's read -> decode -> write path in memory, containers included.
add_executable(fuzz_decode_pipeline ${CMAKE_CURRENT_LIST_DIR}/decode_pipeline_fuzz.cpp)
target_link_libraries(fuzz_decode_pipeline PRIVATE alac_tool_pipeline alac_warnings)
target_link_options(fuzz_decode_pipeline PRIVATE -fsanitize=fuzzer)
set_target_properties(fuzz_decode_pipeline PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
