#include "pcsc/LX_PCSCRaw.h"

#include <algorithm>
#include <cstring>

#include "platform/library.h"

namespace kx {
namespace {

// The shipped periods, unless the library offers shorter ones: only a test resource manager does.
TPeriods PeriodsOf(platform::TLibHandle Library) {
  TPeriods Periods;
  void *Address = platform::GetLibraryProc(Library, PERIODS_HOOK_NAME);
  if (!Address) return Periods;
  TPeriodsHook Hook;
  static_assert(sizeof Address == sizeof Hook);
  std::memcpy(&Hook, &Address, sizeof Hook);
  TPeriods Asked = Periods;
  Hook(&Asked);
  for (std::uint32_t TPeriods::*Field : {&TPeriods::Tick, &TPeriods::Retry, &TPeriods::Listing, &TPeriods::StopWait,
                                         &TPeriods::WakeEndWait, &TPeriods::WakeRepeat, &TPeriods::WakeBound,
                                         &TPeriods::ContextWait, &TPeriods::UncancellableWait,
                                         &TPeriods::ReadRetryFirst, &TPeriods::ReadRetryMost,
                                         &TPeriods::ServiceWaitMost})
    if (Asked.*Field > 0) Periods.*Field = std::min(Asked.*Field, Periods.*Field);
  return Periods;
}

}  // namespace

TPCSCRaw::TPCSCRaw(const char *LibraryName) : FLibraryName(LibraryName) {}

TPCSCRaw::~TPCSCRaw() {
  if (FValid) Shutdown();
}

bool TPCSCRaw::Initialize() {
  if (FValid) return true;  // already loaded: a second load would only hold the library twice
  platform::TLibHandle Library = platform::LoadSystemLibrary(FLibraryName.c_str());
  if (Library == 0) return false;

  struct TProc {
    const char *Name;
    void *Field;  // the function-pointer field the address is stored in
    TPcscLookup Lookup;
  };
#define KX_PCSC_PROC(Name, Text, Lookup, Params, Args) {KX_PCSC_NAME_##Text(Name), &F##Name, TPcscLookup::Lookup},
  const TProc Procs[] = {KX_PCSC_FUNCTIONS(KX_PCSC_PROC)};
#undef KX_PCSC_PROC
  bool Valid = true;
  for (const TProc &Proc : Procs) {
    void *Address = Proc.Lookup == TPcscLookup::Never ? nullptr : platform::GetLibraryProc(Library, Proc.Name);
    static_assert(sizeof Address == sizeof FSCardConnect);
    std::memcpy(Proc.Field, &Address, sizeof Address);  // the field's type is the function's own
    Valid = Valid && (Address != nullptr || Proc.Lookup != TPcscLookup::Required);
  }

  if (!Valid) {
    platform::FreeSystemLibrary(Library);
    return false;
  }
  FValid = true;
  FhWinSCard = Library;
  FPeriods = PeriodsOf(Library);
  // Both or neither: a handle that could not be let go of is not taken.
  void *Access = platform::GetLibraryProc(Library, "SCardAccessStartedEvent");
  void *Release = platform::GetLibraryProc(Library, "SCardReleaseStartedEvent");
  if (Access && Release) {
    std::memcpy(&FSCardAccessStartedEvent, &Access, sizeof Access);
    std::memcpy(&FSCardReleaseStartedEvent, &Release, sizeof Release);
  }
  return true;
}

bool TPCSCRaw::Shutdown() {
  if (!FValid) return false;
  FValid = false;
  FSCardAccessStartedEvent = nullptr;
  FSCardReleaseStartedEvent = nullptr;
  platform::FreeSystemLibrary(FhWinSCard);
  FhWinSCard = 0;
  return true;
}

// A missing library or function answers SCARD_E_UNSUPPORTED_FEATURE; the resource manager's
// result goes back unchanged, as the 32-bit code it is.
#define KX_PCSC_WRAPPER(Name, Text, Lookup, Params, Args)                  \
  TPcscResult TPCSCRaw::Name Params const {                                \
    if (!FValid || F##Name == nullptr) return SCARD_E_UNSUPPORTED_FEATURE; \
    return static_cast<TPcscResult>(F##Name Args);                         \
  }
KX_PCSC_FUNCTIONS(KX_PCSC_WRAPPER)
#undef KX_PCSC_WRAPPER

void *TPCSCRaw::SCardAccessStartedEvent() const {
  return FValid && FSCardAccessStartedEvent ? FSCardAccessStartedEvent() : nullptr;
}

void TPCSCRaw::SCardReleaseStartedEvent() const {
  if (FValid && FSCardReleaseStartedEvent) FSCardReleaseStartedEvent();
}

// Each resource manager has its own formula: Windows' device control code, pcsc-lite's
// SCARD_CTL_CODE.
std::uint32_t TPCSCRaw::SCardCTLCode(std::uint32_t Code) const {
#if defined(_WIN32)
  return CTLCode(FILE_DEVICE_SMARTCARD, Code, 0, 0);
#else
  return PCSCLITE_CTL_CODE_BASE + Code;
#endif
}

std::uint32_t TPCSCRaw::CTLCode(std::uint32_t DeviceType, std::uint32_t Function, std::uint32_t Method,
                                std::uint32_t Access) {
  return (DeviceType << 16) | (Access << 14) | (Function << 2) | Method;
}

}  // namespace kx
