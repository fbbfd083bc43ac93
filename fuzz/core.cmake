# Codec core fuzz targets.
add_executable(fuzz_decode_frame ${CMAKE_CURRENT_LIST_DIR}/decode_frame_fuzz.cpp)
target_link_libraries(fuzz_decode_frame PRIVATE alac_core alac_platform alac_warnings)
target_link_options(fuzz_decode_frame PRIVATE -fsanitize=fuzzer)
set_target_properties(fuzz_decode_frame PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)

# The predictor's and the residual decoder's portable and table forms against the references.
add_executable(fuzz_stages_diff ${CMAKE_CURRENT_LIST_DIR}/stages_diff_fuzz.cpp)
target_link_libraries(fuzz_stages_diff PRIVATE
  alac_core_stages alac_core alac_platform alac_test_support alac_warnings)
# The ARM forms, portable C++, against the references here too (on ARM the core has them).
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_sources(fuzz_stages_diff PRIVATE
    ${PROJECT_SOURCE_DIR}/AlacDecoderLib/src/arm/ag_dec_armv7.cpp
    ${PROJECT_SOURCE_DIR}/AlacDecoderLib/src/arm/dp_dec_armv7.cpp)
endif()
target_link_options(fuzz_stages_diff PRIVATE -fsanitize=fuzzer)
set_target_properties(fuzz_stages_diff PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
