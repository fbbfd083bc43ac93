# The module driven through its operation table by a fuzzed host. The target dlopens the
# platform library and the built module, as a framework does, so it links neither.
add_executable(fuzz_module ${CMAKE_CURRENT_LIST_DIR}/module_fuzz.cpp)
target_compile_definitions(fuzz_module PRIVATE
  ALAC_TEST_PLATFORM_LIB="$<TARGET_FILE:alac_platform>"
  ALAC_TEST_MODULE_LIB="$<TARGET_FILE:alac_dec_lumo_v2>")
target_link_libraries(fuzz_module PRIVATE alac_test_host alac_warnings)
target_link_options(fuzz_module PRIVATE -fsanitize=fuzzer)
add_dependencies(fuzz_module alac_dec_lumo_v2 alac_platform)
set_target_properties(fuzz_module PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
