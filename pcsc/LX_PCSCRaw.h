// The run-time binding to the resource manager. Nothing links against the resource manager's
// library: it is loaded by name, and every call goes through a wrapper that answers
// SCARD_E_UNSUPPORTED_FEATURE when the library or the function is missing. The wrappers only
// read the binding's fields, so the host thread and the monitor thread call them at once.
#pragma once

#include <cstdint>
#include <string>

#include "pcsc/LX_PCSCDef.h"
#include "pcsc/LX_Periods.h"

namespace kx {

class TPCSCRaw {
 public:
  // LibraryName: the resource manager's library; tests name a fake of their own.
  explicit TPCSCRaw(const char *LibraryName = PCSC_LIBRARY_NAME);
  virtual ~TPCSCRaw();
  TPCSCRaw(const TPCSCRaw &) = delete;
  TPCSCRaw &operator=(const TPCSCRaw &) = delete;

  bool Initialize();
  bool Shutdown();

  bool Valid() const { return FValid; }
  // Whether SCardCancel can end a wait under way; without it only the wait's timeout does.
  bool CanCancel() const { return FValid && FSCardCancel != nullptr; }
  std::uintptr_t hWinSCard() const { return FhWinSCard; }
  // What the library waits on: the shipped periods, or those a test resource manager shortened.
  const TPeriods &Periods() const { return FPeriods; }

  // One method per function of KX_PCSC_FUNCTIONS: SCardConnect(...) calls the library's SCardConnect
  // (SCardConnectW on Windows) and answers with its result.
#define KX_PCSC_METHOD(Name, Text, Lookup, Params, Args) TPcscResult Name Params const;
  KX_PCSC_FUNCTIONS(KX_PCSC_METHOD)
#undef KX_PCSC_METHOD

  // The device control code of driver function Code.
  std::uint32_t SCardCTLCode(std::uint32_t Code) const;

  // Windows' started event of the card service (SCardAccessStartedEvent, signalled while the
  // service runs), where the library exports it, else null (pcsc-lite has none); each handle
  // given is let go of with SCardReleaseStartedEvent.
  void *SCardAccessStartedEvent() const;
  void SCardReleaseStartedEvent() const;

 private:
  static std::uint32_t CTLCode(std::uint32_t DeviceType, std::uint32_t Function, std::uint32_t Method,
                               std::uint32_t Access);

  std::string FLibraryName;
  bool FValid = false;
  std::uintptr_t FhWinSCard = 0;
  TPeriods FPeriods;
  void *(KX_WINAPI *FSCardAccessStartedEvent)() = nullptr;
  void(KX_WINAPI *FSCardReleaseStartedEvent)() = nullptr;
#define KX_PCSC_FIELD(Name, Text, Lookup, Params, Args) T##Name F##Name = nullptr;
  KX_PCSC_FUNCTIONS(KX_PCSC_FIELD)
#undef KX_PCSC_FIELD
};

}  // namespace kx
