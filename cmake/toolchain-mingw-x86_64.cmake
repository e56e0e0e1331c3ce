# 64-bit Windows with MinGW-w64. Every slot and callback of the host interface uses the one x64
# convention here; tests run under wine64 in a 64-bit prefix of the build's own.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KX_MINGW_TRIPLE x86_64-w64-mingw32)
set(KX_WINEARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
