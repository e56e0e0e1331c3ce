# 32-bit Arm Linux, hard-float (Debian armhf, Raspberry Pi OS 32-bit) with Debian's cross
# compiler; tests run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KX_LINUX_TRIPLE arm-linux-gnueabihf)
set(KX_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
# GCC notes that it passes some aggregates differently than GCC before 7.1 did; every library
# this build meets is built by a later GCC, so the note says nothing here.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
