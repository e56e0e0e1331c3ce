# 32-bit Windows with MinGW-w64; tests run under Wine in a 32-bit prefix of the build's own.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KX_MINGW_TRIPLE i686-w64-mingw32)
set(KX_WINEARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
