# What both Linux cross toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR, KX_LINUX_TRIPLE
# and KX_QEMU (the user-mode emulator its programs run under) first. Debian's cross compilers
# build against the target architecture's -dev packages installed by multiarch
# (/usr/lib/<triple>), so the sysroot is the machine's own root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${KX_LINUX_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KX_LINUX_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KX_LINUX_TRIPLE})
# pkgconf's wrapper for the triple reads the target's .pc files only.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${KX_LINUX_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for the target")
# Libraries and headers of the target only; programs (tools of the build) of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
# Every program a test starts for the target runs under qemu-user, named here rather than through
# a kernel-wide binfmt entry; its loader and libraries are the multiarch ones of the machine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${KX_QEMU})
