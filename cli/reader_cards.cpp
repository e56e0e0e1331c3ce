#include "reader_cards.h"

#include <algorithm>

#include "uKX_SmartcardIntf.h"

namespace kxcard {

namespace {

// The card error an insertion's read outcome makes, if it is one. An insertion whose outcome the
// library does not tell is none yet: its UID may follow at once, or its card error at the end.
std::optional<CardError> ReadError(const LocalTime &Time, std::u16string_view Reader, const LibraryEvent &Event) {
  CardError Error{Time, std::u16string(Reader), Event.Atr};
  Error.Retrying = Event.Retrying;
  if (Event.Read == KX_READ_NO_DATA) {
    Error.Reason = CardErrorReason::NoUid;
    Error.Sw = Event.Sw12;
  } else if (Event.Read == KX_READ_FAILED) {
    Error.Reason = CardErrorReason::ReadFailed;
    Error.Result = Event.Result;
  } else {
    return std::nullopt;
  }
  return Error;
}

}  // namespace

std::vector<ReaderCards::Reader>::iterator ReaderCards::Find(std::u16string_view Name) {
  return std::find_if(FReaders.begin(), FReaders.end(), [Name](const Reader &R) { return R.Card.Reader == Name; });
}

// A reader the library names before it was reported found (it never does) is added all the same.
ReaderCards::Reader &ReaderCards::Entry(const LocalTime &Time, std::u16string_view Name) {
  if (const auto Found = Find(Name); Found != FReaders.end()) return *Found;
  return FReaders.emplace_back(Reader{CardEvent{Time, std::u16string(Name), {}, false, {}}, std::nullopt});
}

std::optional<CardEvent> ReaderCards::Take(const LocalTime &Time, Reader &Entry) {
  if (!Entry.Card.Present) return std::nullopt;
  Entry.Card = CardEvent{Time, Entry.Card.Reader, {}, false, Entry.Card.Atr};
  Entry.Error.reset();
  return Entry.Card;
}

ReaderCards::Change ReaderCards::Apply(const LocalTime &Time, const LibraryEvent &Event) {
  Change Result;
  switch (Event.Kind) {
    case KX_EVENT_READER_FOUND:
      Entry(Time, Event.Reader);
      Result.Attached = true;
      break;
    case KX_EVENT_READER_REMOVED:
      // Its card's removal comes first; should it not, the card went with the reader.
      if (const auto Found = Find(Event.Reader); Found != FReaders.end()) {
        Result.Card = Take(Time, *Found);
        FReaders.erase(Found);
      }
      Result.Attached = false;
      break;
    case KX_EVENT_CARD_INSERTED: {
      Reader &E = Entry(Time, Event.Reader);
      E.Card = CardEvent{Time, E.Card.Reader, {}, true, Event.Atr};
      E.Error = ReadError(Time, E.Card.Reader, Event);
      Result.Error = E.Error;
      break;
    }
    case KX_EVENT_CARD_ID: {
      Reader &E = Entry(Time, Event.Reader);
      E.Card = CardEvent{Time, E.Card.Reader, std::u16string(Event.CardId), true,
                         Event.Atr.empty() ? E.Card.Atr : Event.Atr};
      E.Error.reset();
      Result.Card = E.Card;
      break;
    }
    case KX_EVENT_CARD_REMOVED:
      Result.Card = Take(Time, Entry(Time, Event.Reader));
      break;
    case KX_EVENT_CARD_ERROR: {
      // The library gave the card up: it lies there without a UID until it is taken away, for the
      // reason its insertion said, if it said one.
      Reader &E = Entry(Time, Event.Reader);
      CardError Error = E.Error.value_or(CardError{Time, E.Card.Reader, E.Card.Atr});
      Error.Time = Time;
      Error.Retrying = false;
      E.Card = CardEvent{Time, E.Card.Reader, {}, true, E.Card.Atr};
      E.Error = Error;
      Result.Error = Error;
      break;
    }
    default:
      break;
  }
  return Result;
}

std::string ReaderCards::StateJson() const {
  std::vector<std::string> Entries;
  for (const Reader &R : FReaders) {
    JsonObject Object = CardObject(R.Card);
    if (R.Error) Object.Json("error", CardErrorReasonObject(*R.Error).Text());
    Entries.push_back(Object.Text());
  }
  return JsonObject().Json("readers", JsonArray(Entries)).Text();
}

}  // namespace kxcard
