#include "reader_cards.h"

#include <algorithm>

#include "uKX_SmartcardIntf.h"

namespace kxcard {

std::vector<CardEvent>::iterator ReaderCards::Find(std::u16string_view Reader) {
  return std::find_if(FReaders.begin(), FReaders.end(), [Reader](const CardEvent &E) { return E.Reader == Reader; });
}

// A reader the library names before it was reported found (it never does) is added all the same.
CardEvent &ReaderCards::Entry(const LocalTime &Time, std::u16string_view Reader) {
  if (const auto Found = Find(Reader); Found != FReaders.end()) return *Found;
  return FReaders.emplace_back(CardEvent{Time, std::u16string(Reader), {}, false});
}

std::optional<CardEvent> ReaderCards::Take(const LocalTime &Time, CardEvent &Entry) {
  if (!Entry.Present) return std::nullopt;
  Entry = CardEvent{Time, Entry.Reader, {}, false};
  return Entry;
}

ReaderCards::Change ReaderCards::Apply(const LocalTime &Time, std::int32_t Kind, std::u16string_view Reader,
                                       std::u16string_view CardId) {
  Change Result;
  switch (Kind) {
    case KX_EVENT_READER_FOUND:
      Entry(Time, Reader);
      Result.Attached = true;
      break;
    case KX_EVENT_READER_REMOVED:
      // Its card's removal comes first; should it not, the card went with the reader.
      if (const auto Found = Find(Reader); Found != FReaders.end()) {
        Result.Card = Take(Time, *Found);
        FReaders.erase(Found);
      }
      Result.Attached = false;
      break;
    case KX_EVENT_CARD_INSERTED: {
      CardEvent &E = Entry(Time, Reader);
      E = CardEvent{Time, E.Reader, {}, true};
      break;
    }
    case KX_EVENT_CARD_ID: {
      CardEvent &E = Entry(Time, Reader);
      E = CardEvent{Time, E.Reader, std::u16string(CardId), true};
      Result.Card = E;
      break;
    }
    case KX_EVENT_CARD_REMOVED:
      Result.Card = Take(Time, Entry(Time, Reader));
      break;
    default:  // a card error: the card stays until it is taken away
      break;
  }
  return Result;
}

std::string ReaderCards::StateJson() const {
  std::string Json = "{\"readers\":[";
  for (const CardEvent &E : FReaders) {
    if (&E != &FReaders.front()) Json += ',';
    Json += CardLine(true, E);
  }
  return Json + "]}";
}

}  // namespace kxcard
