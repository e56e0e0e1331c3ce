// A test host of the shipped library (kxshipped.h): records what the callbacks receive and holds
// a smartcard object as a host does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kxshipped.h"

namespace kx::test {

using kxtest::shipped::BstrText;
using kxtest::shipped::EventCallbackExport;
using kxtest::shipped::PumpFor;
using kxtest::shipped::PumpUntil;
using kxtest::shipped::PumpUntilQuiet;
using kxtest::shipped::SmartcardExport;

// Records the two callbacks of one smartcard object.
class THostRecorder {
 public:
  TLogCallback LogCallback() { return {&OnLog, this}; }
  TCardIDCallback CardIDCallback() { return {&OnCardID, this}; }

  std::vector<std::u16string> Lines;    // log messages, in order
  std::vector<std::u16string> CardIDs;  // card identifiers, empty for a removal
  // Both in the order they came: log messages as they are, card identifiers as CardIDEvent.
  std::vector<std::u16string> Events;
  std::vector<std::string> Faults;  // wrong sender or BSTR layout
  std::u16string RaiseOn;           // a log message upon which the callback raises, once
  // What the host does inside a callback, called with each event once it is recorded.
  std::function<void(const std::u16string &Event)> OnEvent;
  static std::u16string CardIDEvent(const std::u16string &ID) { return u"card-ID callback: " + ID; }
  static bool IsCardIDEvent(const std::u16string &Event) { return Event.rfind(CardIDEvent(u""), 0) == 0; }
  // An event record as text: "record: KIND, READER[, CARD ID][, ATR hex]" (ATR only where given).
  static std::u16string Record(const char16_t *Kind, const std::u16string &Reader, const std::u16string &CardID = {},
                               const std::u16string &ATR = {});
  std::size_t Records = 0;  // event records received, in Events as Record()

  bool HasLine(const std::u16string &Line) const;
  // Where Block stands as consecutive events at or after From; -1 if nowhere.
  int Find(const std::vector<std::u16string> &Block, std::size_t From = 0) const;
  // Dispatches until Block stands among the events from From on; the failure lists them.
  ::testing::AssertionResult Arrives(const std::vector<std::u16string> &Block, std::size_t From = 0,
                                     int TimeoutMs = 10000) const;
  std::size_t Calls() const { return Lines.size() + CardIDs.size() + Records; }

  static void KX_REGISTER OnRecord(void *Data, const KX_Event *Event);

 private:
  void Recorded(std::string Fault);
  static void KX_REGISTER OnLog(void *Data, KX_BSTR aSender, KX_BSTR aMsg);
  static void KX_REGISTER OnCardID(void *Data, KX_BSTR aCardID);
};

// One smartcard object as a host holds it: made by the export, ended by Free.
class THostSmartcard {
 public:
  THostSmartcard();
  ~THostSmartcard();  // Free, unless the test did so
  THostSmartcard(const THostSmartcard &) = delete;
  THostSmartcard &operator=(const THostSmartcard &) = delete;

  IKX_Smartcard *Intf() const { return FIntf; }
  void Install(THostRecorder &Recorder);  // both callbacks
  void InstallRecords(THostRecorder &Recorder);  // the event callback too
  void Start();
  void Free();

 private:
  IKX_Smartcard *FIntf = nullptr;
};

}  // namespace kx::test
