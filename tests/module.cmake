# The module's tests: a substitute host dlopens the platform library and the built module, as the
# framework does, and drives instances through the operation table. The platform library is not
# linked: it is loaded RTLD_GLOBAL at run time, and one process holds one platform, so the
# variant without KOB_debug_v2 gets an executable of its own.
function(alac_module_test name platform)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/module_support)
  target_compile_definitions(${name} PRIVATE
    ALAC_TEST_PLATFORM_LIB="$<TARGET_FILE:${platform}>"
    ALAC_TEST_MODULE_LIB="$<TARGET_FILE:alac_dec_lumo_v2>")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} alac_test_host alac_warnings
    GTest::gtest_main)
  add_dependencies(${name} alac_dec_lumo_v2 ${platform})
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
endfunction()

alac_module_test(module_test alac_platform SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/module_lifecycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_properties_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_params_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_symbols_test.cpp)
# The generator of the build description, run again by the reproducibility test.
target_compile_definitions(module_test PRIVATE
  ALAC_TEST_CMAKE="${CMAKE_COMMAND}"
  ALAC_TEST_BUILD_ID_SCRIPT="${PROJECT_SOURCE_DIR}/auto_generated/generate_shared_lib_api.cmake"
  ALAC_TEST_BUILD_ID_TEMPLATE="${PROJECT_SOURCE_DIR}/auto_generated/shared_lib_api.cpp.in")

# The fallback logger is reached directly as well: the module's source is built into this
# executable, which links the platform without KOB_debug_v2.
add_library(alac_module_fallback_under_test STATIC
  ${PROJECT_SOURCE_DIR}/CAlacDecoder/src/CAlacDecoderLib.cpp)
target_include_directories(alac_module_fallback_under_test PUBLIC
  ${PROJECT_SOURCE_DIR}/CAlacDecoder/src)
target_link_libraries(alac_module_fallback_under_test
  PUBLIC alac_core lumo_v2_api alac_platform_headers alac_shared_lib_api PRIVATE alac_dsp_flags)
alac_module_test(module_fallback_test alac_platform_nov2 SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/module_fallback_test.cpp
  LIBS alac_module_fallback_under_test alac_platform_nov2)
