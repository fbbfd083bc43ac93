# Tests of the decoding host and the tools, through the real module and platform library.
add_executable(host_module_test host_module_test.cpp)
target_link_libraries(host_module_test PRIVATE alac_host alac_packet_decoder alac_test_support
  alac_warnings
  GTest::gtest GTest::gtest_main)
gtest_discover_tests(host_module_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)

# End to end: the encoder's executable, alac-decode and the module, run as a user runs them.
add_executable(e2e_decode_test e2e_decode_test.cpp)
target_link_libraries(e2e_decode_test PRIVATE alac_media alac_warnings GTest::gtest
  GTest::gtest_main)
target_compile_definitions(e2e_decode_test PRIVATE
  ALAC_ENCODE_EXE="${ALAC_TEST_RUN_PREFIX}$<TARGET_FILE:alac-encode>"
  ALAC_DECODE_EXE="${ALAC_TEST_RUN_PREFIX}$<TARGET_FILE:alac-decode>"
  ALAC_PLATFORM_NOV2_LIB="$<TARGET_FILE:alac_platform_nov2>")
add_dependencies(e2e_decode_test alac-encode alac-decode alac_dec_lumo_v2 alac_platform
  alac_platform_nov2)
gtest_discover_tests(e2e_decode_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)

# The man pages, where help2man made them, carry --help's options and exit statuses and the
# version that --version prints.
if(ALAC_MAN_PAGES)
  add_test(NAME man_pages_follow_help
    COMMAND sh -c "for p in \"$@\"; do grep -q -- 'jobs' \"$p\" && grep -q 'alac-tools' \"$p\" && grep -qi 'exit status' \"$p\" || { echo \"$p\"; exit 1; }; done"
            sh ${ALAC_MAN_PAGES})
endif()

# alac-decode's packet loop on threads against one decoder, over the codec core.
add_executable(tool_pipeline_test tool_pipeline_test.cpp)
target_link_libraries(tool_pipeline_test PRIVATE alac_tool_pipeline alac_encoder alac_test_support
  alac_warnings GTest::gtest GTest::gtest_main)
gtest_discover_tests(tool_pipeline_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)

# The files of a run settled before any work, through both tools' command lines.
add_executable(tools_batch_test tools_batch_test.cpp)
target_link_libraries(tools_batch_test PRIVATE alac_media alac_test_support alac_warnings
  GTest::gtest GTest::gtest_main)
target_compile_definitions(tools_batch_test PRIVATE
  ALAC_ENCODE_EXE="${ALAC_TEST_RUN_PREFIX}$<TARGET_FILE:alac-encode>"
  ALAC_DECODE_EXE="${ALAC_TEST_RUN_PREFIX}$<TARGET_FILE:alac-decode>")
add_dependencies(tools_batch_test alac-encode alac-decode alac_dec_lumo_v2 alac_platform)
gtest_discover_tests(tools_batch_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)

# Text from files and command lines as the tools show it and put it into JSON.
add_executable(tools_text_test tools_text_test.cpp)
target_link_libraries(tools_text_test PRIVATE alac_tool_pipeline alac_warnings GTest::gtest
  GTest::gtest_main)
gtest_discover_tests(tools_text_test NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)
