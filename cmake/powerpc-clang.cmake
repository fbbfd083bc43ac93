# Cross build for 32-bit big-endian PowerPC with Clang; tests run under qemu-ppc. Only the codec
# core's suite is run here: it proves that the frame reader's big-endian fields do not depend on
# the host's byte order.
set(ALAC_CROSS_TRIPLE powerpc-linux-gnu)
set(ALAC_CROSS_PROCESSOR powerpc)
# Debian's Clang also searches /usr/lib32, which holds the i386 multilib: the cross root first.
# The secure PLT keeps the loaded segments from being writable and executable at once.
set(ALAC_CROSS_FLAGS "-msecure-plt")
set(ALAC_CROSS_LINK_FLAGS "-B/usr/${ALAC_CROSS_TRIPLE}/lib -L/usr/${ALAC_CROSS_TRIPLE}/lib")
set(ALAC_CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
