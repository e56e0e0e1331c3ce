/*
 * Gives tests a C++ face for the fake library. FakeWorld loads it, looks up its control exports by
 * name and passes its methods on to them, turning strings and byte vectors into C pointers and
 * lengths, and a refused reader name into an exception. The log travels the other way: the fake
 * calls CopyCall for each record, and tests get FakeCall values that can be searched or printed.
 * Free functions beside it parse hex and find loaded libraries and directories.
 */
#include "tests/fake/fake_world.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <link.h>
#  include <unistd.h>
#endif

#include "tests/fake/fake_hex.h"

namespace kx::fake {

const char *const FAKE_WITHOUT_LISTCARDS = KX_FAKE_WITHOUT_LISTCARDS;
const char *const FAKE_WITHOUT_STATUS = KX_FAKE_WITHOUT_STATUS;
const char *const FAKE_WITHOUT_STATUSCHANGE = KX_FAKE_WITHOUT_STATUSCHANGE;
const char *const FAKE_WITHOUT_CANCEL = KX_FAKE_WITHOUT_CANCEL;
const char *const FAKE_PLANTED = KX_FAKE_PLANTED;

namespace {

std::string HexText(const TFakeBytes &Bytes) {
  std::string Text;
  char Digits[4];
  for (auto B : Bytes) {
    // The space goes before each byte but the first, so 00 and A4 give "00 A4". Four characters
    // hold a space, two digits and the terminator.
    std::snprintf(Digits, sizeof Digits, Text.empty() ? "%02X" : " %02X", B);
    Text += Digits;
  }
  return Text;
}

std::string HexNumber(std::uint64_t Value) {
  char Text[24];
  // The longest result is "0x", 16 digits and the terminator, 19 characters in all.
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// Copies one call the fake hands over. It runs inside the fake with the fake's lock held, where
// no exception may go (fake_ctl.h): hence noexcept, so a test that runs out of memory here ends.
void CopyCall(void *Into, const FakeCtl_Call *Call) noexcept {
  FakeCall Copy;
  Copy.Function = Call->Function;
  Copy.Handle = Call->Handle;
  Copy.Result = Call->Result;
  Copy.Reader = Call->Reader;
  Copy.Thread = Call->Thread;
  // A call without data may come with a null pointer, so the bytes are touched only when there are
  // some. They are copied, since the pointers belong to the fake's own log.
  if (Call->DataLength > 0) Copy.Data.assign(Call->Data, Call->Data + Call->DataLength);
  for (std::uint32_t I = 0; I < Call->ArgCount; ++I) Copy.Args.emplace_back(Call->Args[I].Name, Call->Args[I].Value);
  // Into is the vector that Calls() handed over as the visitor's context.
  static_cast<std::vector<FakeCall> *>(Into)->push_back(std::move(Copy));
}

}  // namespace

TFakeBytes Hex(std::string_view Text) {
  auto Bytes = ParseHex(Text);
  // Throwing here stops a test with a mistyped constant at once, with the text quoted in the
  // message.
  if (!Bytes) throw std::invalid_argument("odd count of hex digits: " + std::string(Text));
  return *Bytes;
}

bool IsLibraryLoaded(const char *FileName) {
#if defined(_WIN32)
  return GetModuleHandleA(FileName) != nullptr;
#else
  // RTLD_NOLOAD finds the library only if it is already in the process and never loads it. A hit
  // still raises its reference count, so the handle is closed again; otherwise the question itself
  // would keep the library loaded.
  void *Handle = dlopen(FileName, RTLD_NOW | RTLD_NOLOAD);
  if (Handle != nullptr) dlclose(Handle);
  return Handle != nullptr;
#endif
}

std::string LoadedLibraryPath(platform::TLibHandle Library) {
#if defined(_WIN32)
  char Path[MAX_PATH];
  // The length returned is 0 on failure, which makes the path empty; a path longer than the buffer
  // comes back cut to MAX_PATH.
  DWORD Length = GetModuleFileNameA(reinterpret_cast<HMODULE>(Library), Path, MAX_PATH);
  return std::string(Path, Length);
#else
  link_map *Map = nullptr;
  // The link map belongs to the loader and is not freed here; only its name is copied into the
  // result.
  if (dlinfo(reinterpret_cast<void *>(Library), RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr) return "";
  return Map->l_name;
#endif
}

std::string ProgramDirectory() {
#if defined(_WIN32)
  char Path[MAX_PATH];
  // The call fills Path before the string is built, because arguments are evaluated before the
  // constructor runs.
  std::string Program(Path, GetModuleFileNameA(nullptr, Path, MAX_PATH));
  return Program.substr(0, Program.find_last_of("\\/"));
#else
  char Path[4096];
  ssize_t Length = readlink("/proc/self/exe", Path, sizeof Path);
  // readlink writes no terminator and returns -1 on failure, so the string is built from the
  // length, with a failure giving an empty one.
  std::string Program(Path, Length > 0 ? static_cast<std::size_t>(Length) : 0);
  // Cuts from the last slash on: "/opt/t/run" becomes "/opt/t". Without a slash the whole text is
  // kept.
  return Program.substr(0, Program.rfind('/'));
#endif
}

std::string SystemDirectory() {
#if defined(_WIN32)
  char Path[MAX_PATH];
  return std::string(Path, GetSystemDirectoryA(Path, MAX_PATH));
#else
  return "";
#endif
}

// Puts the call on one line: handle, reader, arguments, data, result. Handle 0x20001, reader "R",
// an argument Length of 2 and data 00 A4 give (0x20001, "R", Length=0x2, [00 A4]) -> 0x00000000
// after the function's name. An empty reader or empty data is left out.
std::string FakeCall::Text() const {
  std::string Line = Function + "(" + HexNumber(Handle);
  if (!Reader.empty()) Line += ", \"" + Reader + "\"";
  for (const auto &[Name, Value] : Args) Line += ", " + Name + "=" + HexNumber(Value);
  if (!Data.empty()) Line += ", [" + HexText(Data) + "]";
  char Tail[24];
  std::snprintf(Tail, sizeof Tail, ") -> 0x%08X", Result);
  return Line + Tail;
}

// Returns the first value recorded under the name. A missing name throws, with the whole call in
// the message, so that it cannot pass for a recorded 0; Has asks without throwing.
std::uint64_t FakeCall::Arg(std::string_view Name) const {
  for (const auto &[Key, Value] : Args) {
    if (Key == Name) return Value;
  }
  throw std::out_of_range(std::string(Name) + " is not an argument of " + Text());
}

bool FakeCall::Has(std::string_view Name) const {
  return std::any_of(Args.begin(), Args.end(), [&](const auto &A) { return A.first == Name; });
}

FakeWorld::FakeWorld(const char *LibraryName) : FLibrary(platform::LoadSystemLibrary(LibraryName)) {
  if (FLibrary == 0) throw std::runtime_error(std::string("the fake resource manager is missing: ") + LibraryName);
  bool Complete = true;
// Stores each export's address in the member of the same name. One missing export turns Complete
// false for good, so a single check after the list is enough.
#define KX_FAKE_CTL_LOOKUP(result, name, params)                                        \
  name = reinterpret_cast<result(*) params>(platform::GetLibraryProc(FLibrary, #name)); \
  Complete = Complete && name != nullptr;
  KX_FAKE_CTL_FUNCTIONS(KX_FAKE_CTL_LOOKUP)
#undef KX_FAKE_CTL_LOOKUP
  if (!Complete) {
    // The destructor does not run when a constructor throws, so the library has to be let go here.
    platform::FreeSystemLibrary(FLibrary);
    throw std::runtime_error(std::string(LibraryName) + " is not the fake resource manager");
  }
  // The world lives inside the library, and a copy that was still loaded would keep the state of
  // its last user; the reset gives each FakeWorld a fresh start.
  Reset();
}

// The looked-up function pointers must not be called after this; the FakeCall values already
// handed out are copies and stay usable.
FakeWorld::~FakeWorld() { platform::FreeSystemLibrary(FLibrary); }

namespace {
void Require(std::int32_t Status, const std::string &Name) {
  // The status does not say which case it was, so one message covers both an unknown reader and,
  // for AddReader, a name already taken.
  if (Status != 0) throw std::invalid_argument("the fake world has no reader \"" + Name + "\" (or has it already)");
}
}  // namespace

void FakeWorld::Reset() { FakeCtl_Reset(); }
std::string FakeWorld::Identity() const { return FakeCtl_Identity(); }

void FakeWorld::StopResourceManager() { FakeCtl_SetServiceRunning(0); }
void FakeWorld::StartResourceManager() { FakeCtl_SetServiceRunning(1); }
void FakeWorld::Freeze() { FakeCtl_SetFrozen(1); }
void FakeWorld::Thaw() { FakeCtl_SetFrozen(0); }
void FakeWorld::FreezeAtCall(const std::string &Function, int Skip) { FakeCtl_FreezeAtCall(Function.c_str(), Skip); }
bool FakeWorld::Frozen() const { return FakeCtl_Frozen() != 0; }
void FakeWorld::SetLostContextResult(std::uint32_t Result) { FakeCtl_SetLostContextResult(Result); }
void FakeWorld::SetEstablishResult(TPcscDword Scope, std::uint32_t Result) {
  // TPcscDword is wider than 32 bits on some platforms while the control exports take 32, hence
  // the casts here and below; higher bits would be lost.
  FakeCtl_SetEstablishResult(static_cast<std::uint32_t>(Scope), Result);
}
int FakeWorld::OpenContexts() const { return FakeCtl_OpenContextCount(); }
int FakeWorld::LiveContexts() const { return FakeCtl_LiveContextCount(); }
bool FakeWorld::MonitorIdle() const { return FakeCtl_IdleWaitCount() > 0; }
int FakeWorld::OpenCards() const { return FakeCtl_OpenCardCount(); }

void FakeWorld::AddReader(const std::string &Name) { Require(FakeCtl_AddReader(Name.c_str()), Name); }
void FakeWorld::RemoveReader(const std::string &Name) { Require(FakeCtl_RemoveReader(Name.c_str()), Name); }

void FakeWorld::SetReaderState(const std::string &Name, TPcscDword State, const TFakeBytes &Atr,
                               std::int64_t ReportedAtrLength) {
  Require(FakeCtl_SetReaderState(Name.c_str(), static_cast<std::uint32_t>(State), Atr.data(),
                                 static_cast<std::uint32_t>(Atr.size()), ReportedAtrLength),
          Name);
}

void FakeWorld::InsertCard(const std::string &Name, const TFakeBytes &Atr) {
  // Passes PRESENT as the whole state rather than adding it to flags set earlier.
  SetReaderState(Name, SCARD_STATE_PRESENT, Atr);
}
void FakeWorld::RemoveCard(const std::string &Name) { SetReaderState(Name, SCARD_STATE_EMPTY); }

void FakeWorld::SetCardProtocol(const std::string &Name, TPcscDword Protocol) {
  Require(FakeCtl_SetCardProtocol(Name.c_str(), static_cast<std::uint32_t>(Protocol)), Name);
}

void FakeWorld::SetConnect(const std::string &Name, TPcscDword ShareMode, std::uint32_t Result, TPcscDword Protocol) {
  Require(FakeCtl_SetConnect(Name.c_str(), static_cast<std::uint32_t>(ShareMode), Result,
                             static_cast<std::uint32_t>(Protocol)),
          Name);
}

void FakeWorld::SetReconnect(const std::string &Name, std::uint32_t Result, TPcscDword Protocol) {
  Require(FakeCtl_SetReconnect(Name.c_str(), Result, static_cast<std::uint32_t>(Protocol)), Name);
}

void FakeWorld::SetCardAnswer(const std::string &Name, const TFakeBytes &Command, const TFakeBytes &Answer,
                              std::uint32_t Result) {
  Require(FakeCtl_SetCardAnswer(Name.c_str(), Command.data(), static_cast<std::uint32_t>(Command.size()), Answer.data(),
                                static_cast<std::uint32_t>(Answer.size()), Result),
          Name);
}

void FakeWorld::SetAnswerDelay(const std::string &Name, std::uint32_t Milliseconds) {
  Require(FakeCtl_SetAnswerDelay(Name.c_str(), Milliseconds), Name);
}

void FakeWorld::SetTransmitLength(const std::string &Name, std::int64_t ReportedLength) {
  Require(FakeCtl_SetTransmitLength(Name.c_str(), ReportedLength), Name);
}

void FakeWorld::SetControlAnswer(const std::string &Name, TPcscDword Code, const TFakeBytes &Answer,
                                 std::uint32_t Result, std::int64_t ReportedLength) {
  Require(FakeCtl_SetControlAnswer(Name.c_str(), static_cast<std::uint32_t>(Code), Answer.data(),
                                   static_cast<std::uint32_t>(Answer.size()), Result, ReportedLength),
          Name);
}

void FakeWorld::SetAttribute(const std::string &Name, TPcscDword AttrId, const TFakeBytes &Value,
                             std::int64_t ReportedLength) {
  Require(FakeCtl_SetAttribute(Name.c_str(), static_cast<std::uint32_t>(AttrId), Value.data(),
                               static_cast<std::uint32_t>(Value.size()), ReportedLength),
          Name);
}

void FakeWorld::SetAttribute(const std::string &Name, TPcscDword AttrId, std::string_view Text) {
  TFakeBytes Value(Text.begin(), Text.end());
  // The terminating zero becomes part of the value and its length: "AB" is stored as the three
  // bytes 41 42 00. The call below then picks the overload for bytes.
  Value.push_back(0);
  SetAttribute(Name, AttrId, Value);
}

void FakeWorld::RemoveAttribute(const std::string &Name, TPcscDword AttrId) {
  Require(FakeCtl_RemoveAttribute(Name.c_str(), static_cast<std::uint32_t>(AttrId)), Name);
}

void FakeWorld::SetListReadersLengths(int SizeDelta, int FillExtra) {
  FakeCtl_SetListReadersLengths(SizeDelta, FillExtra);
}

void FakeWorld::FailCalls(const std::string &Function, std::uint32_t Result, int Count, int Skip) {
  // With Skip 1 and Count 2 the first matching call runs normally, the next two return Result and
  // the fourth runs again. Function may carry a kind, as in "SCardListReaders:size".
  FakeCtl_FailCalls(Function.c_str(), Result, Count, Skip);
}

std::string FakeWorld::LogText() const {
  std::string Text;
  for (const auto &Call : Calls()) Text += Call.Text() + "\n";
  return Text;
}

std::vector<FakeCall> FakeWorld::Calls() const {
  std::vector<FakeCall> Calls;
  FakeCtl_VisitCalls(CopyCall, &Calls);  // the whole log at once, while the monitor thread may add to it
  return Calls;
}

std::vector<FakeCall> FakeWorld::Calls(std::string_view Function) const {
  auto All = Calls();
  // Compares the bare function name; a kind such as ":size" is not part of a record, so it would
  // match nothing here.
  std::erase_if(All, [&](const FakeCall &C) { return C.Function != Function; });
  return All;
}

std::vector<std::string> FakeWorld::CallNames() const {
  std::vector<std::string> Names;
  for (auto &Call : Calls()) Names.push_back(Call.Function);
  return Names;
}

// A string_view need not end in a zero, so a temporary string supplies one and lives until the
// call returns.
int FakeWorld::CallCount(std::string_view Function) const { return FakeCtl_CallCount(std::string(Function).c_str()); }

// Comes from the same numbering as FakeCall::Thread, so a test can compare the two to tell its own
// calls from those of another thread.
std::uint32_t FakeWorld::ThisThread() const { return FakeCtl_ThreadNumber(); }

void FakeWorld::ClearCalls() { FakeCtl_ClearCalls(); }

}  // namespace kx::fake
