# What both MinGW-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR, KX_MINGW_TRIPLE and
# KX_WINEARCH (the Wine prefix its tests run in) first. The posix-thread variant: its libstdc++ has
# std::thread and std::mutex (through winpthreads, linked statically like the rest of the runtime).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KX_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
