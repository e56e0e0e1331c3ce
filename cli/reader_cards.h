// Each reader's current card, kept from the library's events in the order they come. It decides
// which events are card events (a removal only where a card was there: an empty reader's first
// look is none) and which are card errors (a card that lies there without a UID), and gives the
// state of every reader, for a client that comes in late.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace kxcard {

// What kxcard takes of one event record of the library.
struct LibraryEvent {
  std::int32_t Kind = 0;  // KX_EVENT_...
  std::u16string_view Reader{};
  std::u16string_view CardId{};
  std::string Atr{};          // HexText of the record's ATR
  std::int32_t Read = 0;      // KX_READ_..., KX_READ_NONE where the library's record has none
  std::uint32_t Result = 0;
  std::uint16_t Sw12 = 0;
  bool Retrying = false;
};

class ReaderCards {
 public:
  // What one event record changed besides the state.
  struct Change {
    std::optional<CardEvent> Card;   // a card identified, or taken away where one was there
    std::optional<CardError> Error;  // a card that lies there without a UID
    std::optional<bool> Attached;    // the reader was found (true) or removed (false)
  };

  // One event record of the library, in the order they came.
  Change Apply(const LocalTime &Time, const LibraryEvent &Event);

  // {"readers":[...]}: every reader in the order found, each as the card object of its last
  // change ("present":false without a card; "present":true with "card_id":"" for a card whose
  // identifier was not read, and with "error" holding the reason where a card error said it).
  std::string StateJson() const;

 private:
  struct Reader {
    CardEvent Card;
    std::optional<CardError> Error;  // the card error of the card that lies there
  };

  std::vector<Reader>::iterator Find(std::u16string_view Name);
  Reader &Entry(const LocalTime &Time, std::u16string_view Name);
  // The removal of Entry's card, if one was there.
  static std::optional<CardEvent> Take(const LocalTime &Time, Reader &Entry);

  std::vector<Reader> FReaders;  // a handful: looked through in order
};

}  // namespace kxcard
