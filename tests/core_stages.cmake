# Unit tests of the codec core's stages: bit reader, residual decoder, predictor, writers.
add_executable(core_stages_test
  ${CMAKE_CURRENT_LIST_DIR}/bit_utilities_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ag_dec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dp_dec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix_dec_test.cpp)
target_link_libraries(core_stages_test PRIVATE
  alac_core alac_platform alac_warnings alac_test_support GTest::gtest_main)
gtest_discover_tests(core_stages_test NO_PRETTY_VALUES TEST_PREFIX "stages." PROPERTIES LABELS core)

# The predictor's tests again over the compact build of its scalar form (the size-optimised
# DSP choice: the loop form for every order but 4 and 8, no vectors), with either walk, so that
# every form is tested whatever this build's defaults are.
foreach(walk 0 1)
  add_executable(dp_dec_compact_test_${walk}
    ${CMAKE_CURRENT_LIST_DIR}/dp_dec_test.cpp
    ${PROJECT_SOURCE_DIR}/AlacDecoderLib/src/dp_dec.cpp)
  target_include_directories(dp_dec_compact_test_${walk} PRIVATE
    ${PROJECT_SOURCE_DIR}/AlacDecoderLib/src)
  target_compile_definitions(dp_dec_compact_test_${walk} PRIVATE
    ALAC_DP_ORDER_PATHS=0 ALAC_DP_SIMD=0 ALAC_DP_BRANCH_FREE_WALK=${walk})
  target_link_libraries(dp_dec_compact_test_${walk} PRIVATE
    alac_platform alac_format alac_dsp_flags GTest::gtest_main)
  gtest_discover_tests(dp_dec_compact_test_${walk} NO_PRETTY_VALUES
    TEST_PREFIX "dp_compact_walk${walk}.")
endforeach()

# On x86-64 the vector form runs in its AVX2 forms or its AVX encoding where the processor
# has them: the predictor's tests again with the four-lane AVX encoding and with SSE2 only.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  foreach(encoding vex sse2)
    set(defs ALAC_DP_SIMD_AVX2=0)
    if(encoding STREQUAL "sse2")
      list(APPEND defs ALAC_DP_SIMD_VEX=0)
    endif()
    add_executable(dp_dec_${encoding}_test
      ${CMAKE_CURRENT_LIST_DIR}/dp_dec_test.cpp
      ${PROJECT_SOURCE_DIR}/AlacDecoderLib/src/dp_dec.cpp)
    target_include_directories(dp_dec_${encoding}_test PRIVATE
      ${PROJECT_SOURCE_DIR}/AlacDecoderLib/src)
    target_compile_definitions(dp_dec_${encoding}_test PRIVATE ${defs})
    target_link_libraries(dp_dec_${encoding}_test PRIVATE
      alac_platform alac_format alac_dsp_flags GTest::gtest_main)
    gtest_discover_tests(dp_dec_${encoding}_test NO_PRETTY_VALUES TEST_PREFIX "dp_${encoding}.")
  endforeach()
endif()
