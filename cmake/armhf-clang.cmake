# Cross build for 32-bit ARM (armv7-a, hard-float ABI) with Clang and Debian's armhf cross
# libraries; tests run under qemu-arm with the cross libraries as the loader's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ALAC_ARMHF_TRIPLE arm-linux-gnueabihf)
set(ALAC_ARMHF_ROOT /usr/${ALAC_ARMHF_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ALAC_ARMHF_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ALAC_ARMHF_TRIPLE})
# qemu-user runs the program as a 64-bit process, so the kernel hands out 64-bit directory
# offsets, which readdir with a 32-bit off_t refuses (EOVERFLOW); a 64-bit off_t takes them.
set(ALAC_ARMHF_FLAGS "-march=armv7-a -mfloat-abi=hard -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${ALAC_ARMHF_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ALAC_ARMHF_FLAGS}")
# The host's ar and nm would read ARM objects too; the cross ones also write their index.
set(CMAKE_AR /usr/bin/${ALAC_ARMHF_TRIPLE}-ar)
set(CMAKE_RANLIB /usr/bin/${ALAC_ARMHF_TRIPLE}-ranlib)
set(CMAKE_NM /usr/bin/${ALAC_ARMHF_TRIPLE}-nm)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${ALAC_ARMHF_ROOT})

set(CMAKE_FIND_ROOT_PATH ${ALAC_ARMHF_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
