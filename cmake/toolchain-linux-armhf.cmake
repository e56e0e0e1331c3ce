# 32-bit Arm Linux, hard-float (Debian armhf, Raspberry Pi OS 32-bit) with Debian's cross
# compiler; tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KX_LINUX_TRIPLE arm-linux-gnueabihf)
set(KX_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
