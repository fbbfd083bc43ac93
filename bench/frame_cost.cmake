# Instruction-count driver for callgrind: decode_frame and the predictor on frames of a chosen
# order built from a WAV file. Needs no benchmark library, so the 32-bit build has it too.
add_executable(bench_frame_cost ${CMAKE_CURRENT_LIST_DIR}/frame_cost.cpp)
# The test support first: its bit_writer.h, not the encoder's.
target_link_libraries(bench_frame_cost PRIVATE
  alac_test_support alac_core_stages alac_core alac_platform alac_encoder alac_media alac_warnings)

# Counter of the instructions qemu-user executed inside one shared object, from qemu's log on a
# pipe (bench/arm-kpps.sh). A build-machine program with no project dependencies.
add_executable(arm_insn_count ${CMAKE_CURRENT_LIST_DIR}/arm_insn_count.cpp)
target_link_libraries(arm_insn_count PRIVATE alac_warnings)
