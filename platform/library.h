// Run-time loading of a shared library and look-up of its functions.
#pragma once

#include <cstdint>

namespace kx::platform {

using TLibHandle = std::uintptr_t;  // 0: none

// Loads a library by file name. On Windows only the system directory is searched, so a
// library of that name planted beside the host or in its working directory is never run;
// on POSIX the dynamic loader's search order applies. Returns 0 on failure.
TLibHandle LoadSystemLibrary(const char *FileName);
// The address of an exported function, or null.
void *GetLibraryProc(TLibHandle Library, const char *ProcName);
void FreeSystemLibrary(TLibHandle Library);

}  // namespace kx::platform
