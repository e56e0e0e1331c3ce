// kx_pcsc_observer: the moment the resource manager reports a card present or gone, as a
// baseline for the tap benchmark. It is linked to the real libpcsclite and blocks in
// SCardGetStatusChange on every reader attached at its start, so it adds nothing to pcscd's
// own notice but the wake-up. One line per change on stdout, flushed:
//   <seconds since the epoch, microseconds> present|unread|empty <event count> <reader name>
// and "ready" once the first states are known. "present" is a card with its ATR, one a client can
// connect to; "unread" a card pcscd has not powered (no ATR yet, or mute): a client that reads
// cards has nothing to read there yet. A line comes whenever that word or the reader's count of
// insertions and removals (the event state's upper 16 bits) changes. Runs until it is signalled
// or the service goes.
#include <PCSC/winscard.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

SCARDCONTEXT gContext = 0;

const char *StateWord(const SCARD_READERSTATE &State) {
  if (!(State.dwEventState & SCARD_STATE_PRESENT)) return "empty";
  return State.cbAtr == 0 || (State.dwEventState & SCARD_STATE_MUTE) ? "unread" : "present";
}

void PrintNow(const SCARD_READERSTATE &State) {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  std::printf("%lld.%06ld %s %lu %s\n", static_cast<long long>(Now.tv_sec), Now.tv_nsec / 1000, StateWord(State),
              static_cast<unsigned long>(State.dwEventState >> 16), State.szReader);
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
  std::vector<std::string> Printed(Names.size());
  bool Ready = false;
  for (;;) {
    const LONG Result = SCardGetStatusChange(gContext, INFINITE, States.data(), static_cast<DWORD>(States.size()));
    if (Result == SCARD_E_TIMEOUT) continue;
    if (Result != SCARD_S_SUCCESS) {
      std::fprintf(stderr, "kx_pcsc_observer: SCardGetStatusChange failed: %s\n", pcsc_stringify_error(Result));
      return 1;
    }
    for (std::size_t I = 0; I < States.size(); ++I) {
      SCARD_READERSTATE &State = States[I];
      // The first answer reports every reader, so the log starts from a known state.
      const std::string Now = StateWord(State) + std::to_string(State.dwEventState >> 16);
      if (Now != Printed[I]) PrintNow(State);
      Printed[I] = Now;
      State.dwCurrentState = State.dwEventState & ~SCARD_STATE_CHANGED;
    }
    if (!Ready) {
      std::puts("ready");
      std::fflush(stdout);
      Ready = true;
    }
  }
}
