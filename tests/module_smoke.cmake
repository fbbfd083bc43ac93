# A smoke run of the module as a host loads it: the test links the platform library, whose
# services the module then finds in the process, and dlopens the built .so.
add_executable(module_smoke_test ${CMAKE_CURRENT_LIST_DIR}/module_smoke_test.cpp)
target_compile_definitions(module_smoke_test PRIVATE
  ALAC_DEC_MODULE_PATH="$<TARGET_FILE:alac_dec_lumo_v2>")
target_link_libraries(module_smoke_test PRIVATE lumo_v2_api alac_platform alac_warnings alac_test_support
                      GTest::gtest_main ${CMAKE_DL_LIBS})
add_dependencies(module_smoke_test alac_dec_lumo_v2)
gtest_discover_tests(module_smoke_test NO_PRETTY_VALUES)
