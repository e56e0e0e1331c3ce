// Run-time loading of a shared library and look-up of its functions. Any thread may call; each
// load is counted by the system, so a library stays loaded until every load was freed. The
// handle 0 stands for no library: a look-up in it gives null and freeing it does nothing.
#pragma once

#include <cstdint>

namespace kx::platform {

using TLibHandle = std::uintptr_t;  // 0: none

// Loads a library by file name. On Windows only the system directory is searched, so a
// library of that name planted beside the host or in its working directory is never run;
// on POSIX the dynamic loader's search order applies. Returns 0 on failure.
TLibHandle LoadSystemLibrary(const char *FileName);
// The address of an exported function, or null (no such export, or Library is 0).
void *GetLibraryProc(TLibHandle Library, const char *ProcName);
void FreeSystemLibrary(TLibHandle Library);

}  // namespace kx::platform
