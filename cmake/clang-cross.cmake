# Clang cross build against Debian's cross libraries for ALAC_CROSS_TRIPLE, with
# ALAC_CROSS_FLAGS for the target (ALAC_CROSS_LINK_FLAGS when linking) and tests run under ALAC_CROSS_QEMU (a qemu-user program) with
# the cross libraries as the loader's root. Included by the per-target toolchain files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ALAC_CROSS_PROCESSOR})

set(ALAC_CROSS_ROOT /usr/${ALAC_CROSS_TRIPLE})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ALAC_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ALAC_CROSS_TRIPLE})
# qemu-user runs the program as a 64-bit process, so the kernel hands out 64-bit directory
# offsets, which readdir with a 32-bit off_t refuses (EOVERFLOW); a 64-bit off_t takes them.
set(CMAKE_C_FLAGS_INIT "${ALAC_CROSS_FLAGS} -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "${ALAC_CROSS_FLAGS} -D_FILE_OFFSET_BITS=64")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "${ALAC_CROSS_LINK_FLAGS}")
endforeach()
# The host's ar and nm would read the target's objects too; the cross ones also write their
# index.
set(CMAKE_AR /usr/bin/${ALAC_CROSS_TRIPLE}-ar)
set(CMAKE_RANLIB /usr/bin/${ALAC_CROSS_TRIPLE}-ranlib)
set(CMAKE_NM /usr/bin/${ALAC_CROSS_TRIPLE}-nm)

set(CMAKE_CROSSCOMPILING_EMULATOR ${ALAC_CROSS_QEMU} -L ${ALAC_CROSS_ROOT})

set(CMAKE_FIND_ROOT_PATH ${ALAC_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
