// The control functions of the fake resource manager: plain C exports beside the PC/SC ones,
// listed once here so that the fake defines them and fake_world.cpp looks them up from the
// same list. Texts are UTF-8; a reader is named as it was added. Functions that name a reader
// return 0, or -1 when there is no such reader (or, for FakeCtl_AddReader, when it exists).
// Lengths given as int64_t take -1 for "the true length".
#pragma once

#include <cstdint>

#include "pcsc/LX_Periods.h"

// The call log crosses from the fake to the test as these records, in C layout: the fake and
// each test program have a C++ runtime and heap of their own (the Windows builds link the
// runtime statically into every module), so nothing that owns memory may pass between them.
// FakeCtl_VisitCalls hands the visitor one record per call, in order, pointing into the fake's
// own log and valid only during that visit; fake_world.h says what each field holds.
struct FakeCtl_Arg {
  const char *Name;
  uint64_t Value;
};

struct FakeCtl_Call {
  const char *Function;
  uint64_t Handle;
  uint32_t Result;
  const char *Reader;  // UTF-8; "" when the call names none
  const uint8_t *Data;
  uint32_t DataLength;
  const FakeCtl_Arg *Args;
  uint32_t ArgCount;
  uint32_t Thread;  // the calling thread's number (FakeCtl_ThreadNumber)
};

// Runs with the fake's lock held, so it must not call the fake; nor may an exception leave it,
// as it would unwind through the fake's frames.
typedef void (*FakeCtl_CallVisitor)(void *Context, const FakeCtl_Call *Call);

// X(result type, name, parameter list)
#define KX_FAKE_CTL_FUNCTIONS(X)                                                                              \
  X(void, FakeCtl_Reset, (void))                                                                              \
  X(const char *, FakeCtl_Identity, (void))                                                                   \
  X(void, FakeCtl_SetServiceRunning, (int32_t Running))                                                       \
  X(void, FakeCtl_SetFrozen, (int32_t Frozen))                                                                \
  X(void, FakeCtl_SetLostContextResult, (uint32_t Result))                                                    \
  X(void, FakeCtl_SetEstablishResult, (uint32_t Scope, uint32_t Result))                                      \
  X(int32_t, FakeCtl_OpenContextCount, (void))                                                                \
  X(int32_t, FakeCtl_LiveContextCount, (void))                                                             \
  X(int32_t, FakeCtl_OpenCardCount, (void))                                                                   \
  X(int32_t, FakeCtl_IdleWaitCount, (void))                                                                   \
  X(int32_t, FakeCtl_AddReader, (const char *Name))                                                           \
  X(int32_t, FakeCtl_RemoveReader, (const char *Name))                                                        \
  X(int32_t, FakeCtl_SetReaderState,                                                                          \
    (const char *Name, uint32_t State, const uint8_t *Atr, uint32_t AtrLength, int64_t ReportedAtrLength))    \
  X(int32_t, FakeCtl_SetCardProtocol, (const char *Name, uint32_t Protocol))                                  \
  X(int32_t, FakeCtl_SetConnect, (const char *Name, uint32_t ShareMode, uint32_t Result, uint32_t Protocol))  \
  X(int32_t, FakeCtl_SetReconnect, (const char *Name, uint32_t Result, uint32_t Protocol))                    \
  X(int32_t, FakeCtl_SetCardAnswer,                                                                           \
    (const char *Name, const uint8_t *Command, uint32_t CommandLength, const uint8_t *Answer,                  \
     uint32_t AnswerLength, uint32_t Result))                                                                 \
  X(int32_t, FakeCtl_SetTransmitLength, (const char *Name, int64_t ReportedLength))                           \
  X(int32_t, FakeCtl_SetAnswerDelay, (const char *Name, uint32_t Milliseconds))                               \
  X(int32_t, FakeCtl_SetControlAnswer,                                                                        \
    (const char *Name, uint32_t Code, const uint8_t *Answer, uint32_t Length, uint32_t Result,                \
     int64_t ReportedLength))                                                                                 \
  X(int32_t, FakeCtl_SetAttribute,                                                                            \
    (const char *Name, uint32_t AttrId, const uint8_t *Value, uint32_t Length, int64_t ReportedLength))       \
  X(int32_t, FakeCtl_RemoveAttribute, (const char *Name, uint32_t AttrId))                                    \
  X(void, FakeCtl_SetListReadersLengths, (int32_t SizeDelta, int32_t FillExtra))                              \
  X(void, FakeCtl_FailCalls, (const char *Function, uint32_t Result, int32_t Count, int32_t Skip))            \
  X(void, FakeCtl_FreezeAtCall, (const char *Function, int32_t Skip))                                         \
  X(int32_t, FakeCtl_Frozen, (void))                                                                          \
  X(void, FakeCtl_VisitCalls, (FakeCtl_CallVisitor Visit, void *Context))                                     \
  X(int32_t, FakeCtl_CallCount, (const char *Function))                                                       \
  X(uint32_t, FakeCtl_ThreadNumber, (void))                                                                   \
  X(void, FakeCtl_ClearCalls, (void))

namespace kx::fake {

// The periods the fake gives the library (its KX_TestPeriods export), so that a test waits a
// few milliseconds where the shipped library waits a tenth of a second or a second.
inline constexpr TPeriods FAKE_PERIODS{
    .Tick = 20, .Retry = 20, .Listing = 100, .StopWait = 500, .WakeEndWait = 50, .WakeRepeat = 5, .WakeBound = 500,
    // The context wait stays as shipped: a loaded machine must not make a working fake look frozen.
    .ContextWait = TPeriods{}.ContextWait, .UncancellableWait = 20, .ReadRetryFirst = 20, .ReadRetryMost = 400,
    .ServiceWaitMost = 200};

// Results the fake gives that the library itself has no name for.
inline constexpr std::uint32_t SCARD_E_SHARING_VIOLATION = 0x8010000B;
inline constexpr std::uint32_t SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr std::uint32_t SCARD_E_UNKNOWN_CARD = 0x8010000D;
inline constexpr std::uint32_t SCARD_E_PROTO_MISMATCH = 0x8010000F;
inline constexpr std::uint32_t SCARD_E_INVALID_VALUE = 0x80100011;
inline constexpr std::uint32_t SCARD_E_READER_UNAVAILABLE = 0x80100017;
inline constexpr std::uint32_t SCARD_W_UNRESPONSIVE_CARD = 0x80100066;
inline constexpr std::uint32_t SCARD_W_REMOVED_CARD = 0x80100069;
inline constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;

// What calls on a lost context give by default: the platform's own result for it.
#if defined(_WIN32)
inline constexpr std::uint32_t FAKE_LOST_CONTEXT = 0x8010001E;  // SCARD_E_SERVICE_STOPPED
#else
inline constexpr std::uint32_t FAKE_LOST_CONTEXT = 0x8010001D;  // SCARD_E_NO_SERVICE
#endif

}  // namespace kx::fake
