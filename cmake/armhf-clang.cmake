# Cross build for 32-bit ARM (armv7-a, hard-float ABI) with Clang; tests run under qemu-arm.
set(ALAC_CROSS_TRIPLE arm-linux-gnueabihf)
set(ALAC_CROSS_PROCESSOR arm)
set(ALAC_CROSS_FLAGS "-march=armv7-a -mfloat-abi=hard")
set(ALAC_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
