# 64-bit Arm Linux (Debian arm64) with Debian's cross compiler; tests run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KX_LINUX_TRIPLE aarch64-linux-gnu)
set(KX_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
