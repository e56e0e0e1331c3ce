// kx_pcsc_observer: the moment the resource manager reports a card present or gone, as a
// baseline for the tap benchmark. It is linked to the real libpcsclite and blocks in
// SCardGetStatusChange on every reader attached at its start, so it adds nothing to pcscd's
// own notice but the wake-up. One line per change on stdout, flushed:
//   <seconds since the epoch, microseconds> present|empty <reader name>
// and "ready" once the first states are known. Runs until it is signalled or the service goes.
#include <PCSC/winscard.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

SCARDCONTEXT gContext = 0;

void PrintNow(const char *What, const char *Reader) {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  std::printf("%lld.%06ld %s %s\n", static_cast<long long>(Now.tv_sec), Now.tv_nsec / 1000, What, Reader);
  std::fflush(stdout);
}

std::vector<std::string> ListReaders() {
  DWORD Length = 0;
  if (SCardListReaders(gContext, nullptr, nullptr, &Length) != SCARD_S_SUCCESS) return {};
  std::string Buffer(Length, '\0');
  if (SCardListReaders(gContext, nullptr, Buffer.data(), &Length) != SCARD_S_SUCCESS) return {};
  std::vector<std::string> Names;
  for (const char *Name = Buffer.c_str(); *Name != '\0'; Name += Names.back().size() + 1) Names.emplace_back(Name);
  return Names;
}

}  // namespace

int main() {
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &gContext) != SCARD_S_SUCCESS) {
    std::fprintf(stderr, "kx_pcsc_observer: no resource manager\n");
    return 1;
  }
  const std::vector<std::string> Names = ListReaders();
  if (Names.empty()) {
    std::fprintf(stderr, "kx_pcsc_observer: no reader\n");
    return 1;
  }
  std::vector<SCARD_READERSTATE> States(Names.size());
  for (std::size_t I = 0; I < Names.size(); ++I) {
    States[I].szReader = Names[I].c_str();
    States[I].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  bool Ready = false;
  for (;;) {
    const LONG Result = SCardGetStatusChange(gContext, INFINITE, States.data(), static_cast<DWORD>(States.size()));
    if (Result == SCARD_E_TIMEOUT) continue;
    if (Result != SCARD_S_SUCCESS) {
      std::fprintf(stderr, "kx_pcsc_observer: SCardGetStatusChange failed: %s\n", pcsc_stringify_error(Result));
      return 1;
    }
    for (auto &State : States) {
      const DWORD Changed = (State.dwEventState ^ State.dwCurrentState) & SCARD_STATE_PRESENT;
      // The first answer reports every reader, so the log starts from a known state.
      if (Changed || !Ready) PrintNow(State.dwEventState & SCARD_STATE_PRESENT ? "present" : "empty", State.szReader);
      State.dwCurrentState = State.dwEventState & ~SCARD_STATE_CHANGED;
    }
    if (!Ready) {
      std::puts("ready");
      std::fflush(stdout);
      Ready = true;
    }
  }
}
