// Each reader's current card, kept from the library's events in the order they come. It decides
// which events are card events (a removal only where a card was there: an empty reader's first
// look is none) and gives the state of every reader, for a client that comes in late.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace kxcard {

class ReaderCards {
 public:
  // What one event record changed besides the state.
  struct Change {
    std::optional<CardEvent> Card;  // a card identified, or taken away where one was there
    std::optional<bool> Attached;   // the reader was found (true) or removed (false)
  };

  // One event record of the library (KX_EVENT_...), in the order they came.
  Change Apply(const LocalTime &Time, std::int32_t Kind, std::u16string_view Reader, std::u16string_view CardId);

  // {"readers":[...]}: every reader in the order found, each as the card object of its last
  // change ("present":false without a card; "present":true with "card_id":"" for a card whose
  // identifier was not read).
  std::string StateJson() const;

 private:
  std::vector<CardEvent>::iterator Find(std::u16string_view Reader);
  CardEvent &Entry(const LocalTime &Time, std::u16string_view Reader);
  // The removal of Entry's card, if one was there.
  static std::optional<CardEvent> Take(const LocalTime &Time, CardEvent &Entry);

  std::vector<CardEvent> FReaders;  // a handful: looked through in order
};

}  // namespace kxcard
