# Unit tests of the codec core's stages: bit reader, residual decoder, predictor, writers.
add_executable(core_stages_test
  ${CMAKE_CURRENT_LIST_DIR}/bit_utilities_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ag_dec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dp_dec_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/matrix_dec_test.cpp)
target_link_libraries(core_stages_test PRIVATE
  alac_core_stages alac_core alac_platform alac_warnings alac_test_support GTest::gtest_main)
gtest_discover_tests(core_stages_test NO_PRETTY_VALUES TEST_PREFIX "stages." PROPERTIES LABELS core)

# The checking program: every form of the stage table that the machine runs, portable ones
# included, against the stages' references. It prints its seed and takes --seed N.
add_executable(stage_forms_check ${CMAKE_CURRENT_LIST_DIR}/stage_forms_check.cpp)
target_link_libraries(stage_forms_check PRIVATE
  alac_core_stages alac_core alac_platform alac_warnings alac_test_support GTest::gtest)
# The ARM forms are portable C++ (on ARM the compiler makes their conditional instructions and
# clz): other builds check them too, the asan preset under the sanitizers.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_sources(stage_forms_check PRIVATE
    ${PROJECT_SOURCE_DIR}/AlacDecoderLib/src/arm/ag_dec_armv7.cpp
    ${PROJECT_SOURCE_DIR}/AlacDecoderLib/src/arm/dp_dec_armv7.cpp)
  target_compile_definitions(stage_forms_check PRIVATE ALAC_CHECK_ARM_FORMS)
endif()
gtest_discover_tests(stage_forms_check NO_PRETTY_VALUES TEST_PREFIX "forms."
  PROPERTIES LABELS core)
