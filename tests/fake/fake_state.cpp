// The world's one instance, its lock, and the look-ups and checks every call shares
// (fake_state.h).
#include "tests/fake/fake_state.h"

#include <algorithm>
#include <atomic>

#include "tests/fake/fake_text.h"

namespace kx::fake::rm {

// Keeps the single world and answers what calls have in common: which reader, context or
// connection is meant, whether it can still be used, and whether a scripted rule applies. The
// checks build on each other: CheckCard asks FindCard, which asks CheckContext, so a lost context
// is reported before a missing reader or a removed card. The look-ups take no lock themselves and
// rely on the caller's TLock, whose end wakes the waiting threads.
TBytes BytesOf(const std::uint8_t *Data, std::size_t Count) { return Data ? TBytes(Data, Data + Count) : TBytes(); }

TWorld &World() {
  static TWorld Instance;
  return Instance;
}

std::uint32_t ThreadNumber() {
  static std::atomic<std::uint32_t> Last{0};
  // Set once per thread, at its first call; the atomic counter keeps numbers unique even without
  // the world's lock.
  thread_local const std::uint32_t Number = ++Last;
  return Number;
}

TLock::TLock() : FLock(World().Mutex) {}

void TLock::WaitWhileFrozen() {
  World().Changed.wait(FLock, [] { return !World().Frozen; });
}

// The waiters are woken before the lock is let go: a call that has let go touches the world no
// more, so whoever takes the lock after it (the test that unloads the fake) comes after all of it.
TLock::~TLock() {
  // FLock is a member, so it unlocks only after this body: the count changes and the wake-up goes
  // out with the mutex still held.
  ++World().Generation;
  World().Changed.notify_all();
}

TReader *FindReader(const TPcscText &Text) {
  auto &Readers = World().Readers;
  auto It = std::find_if(Readers.begin(), Readers.end(), [&](const TReader &R) { return R.Text == Text; });
  // Points into the vector, so it must not be kept across a change to the list of readers.
  return It == Readers.end() ? nullptr : &*It;
}

TReader *FindReader(const char *Name) { return Name ? FindReader(FromUtf8(Name)) : nullptr; }

std::optional<TPcscResult> TakeRule(std::vector<TRule> &Rules, const std::string &Function, const char *Kind) {
  std::optional<TPcscResult> Fired;
  for (auto &Rule : Rules) {
    if (Rule.Function != Function && (Kind == nullptr || Rule.Function != Function + ":" + Kind)) continue;
    // Every matching rule counts its skip down, even when an earlier one has fired. With Skip 2
    // and Count 1, two calls pass, the third gets the result and the rule is erased. A count of -1
    // is never lowered, so that rule stays.
    if (Rule.Skip > 0) {
      --Rule.Skip;
    } else if (!Fired) {
      Fired = Rule.Result;
      if (Rule.Count > 0) --Rule.Count;
    }
  }
  std::erase_if(Rules, [](const TRule &R) { return R.Count == 0; });
  return Fired;
}

TStatusQuery::TStatusQuery(TPcscHandle Context) : FContext(Context) {
  if (TContext *Found = FindContext(FContext)) ++Found->Querying;
}

// The world may have been reset meanwhile: the context is looked up again.
TStatusQuery::~TStatusQuery() {
  // After a reset the handle numbers start over, so this handle may name a new context whose count
  // is 0; the test keeps it from going negative.
  if (TContext *Found = FindContext(FContext); Found && Found->Querying > 0) --Found->Querying;
}

TContext *FindContext(TPcscHandle Handle) {
  auto It = World().Contexts.find(Handle);
  return It == World().Contexts.end() ? nullptr : &It->second;
}

bool InStatusQuery(TPcscHandle Handle) {
  const TContext *Found = FindContext(Handle);
  return Found && Found->Querying > 0;
}

TPcscResult CheckContext(TPcscHandle Handle) {
  auto &W = World();
  auto It = W.Contexts.find(Handle);
  if (It == W.Contexts.end() || It->second.Released) return SCARD_E_INVALID_HANDLE;
  // A context from run 0 stays lost when the world is at run 1, even though the service is running
  // again.
  if (!W.Running || It->second.ServiceRun != W.ServiceRun) return W.LostContext;
  return SCARD_S_SUCCESS;
}

bool ContextReleased(TPcscHandle Handle) {
  auto It = World().Contexts.find(Handle);
  return It == World().Contexts.end() || It->second.Released;
}

TPcscDword EffectiveState(const TReader &Reader) {
  TPcscDword State = Reader.State;
  if ((State & SCARD_STATE_PRESENT) == 0) return State;
  for (const auto &[Handle, Card] : World().Cards) {
    // A connection to an earlier card in this reader has an older generation and does not count as
    // use of the present one.
    if (!Card.Open || Card.Reader != Reader.Name || Card.CardGeneration != Reader.CardGeneration ||
        CheckContext(Card.Context) != SCARD_S_SUCCESS)
      continue;
    if (Card.ShareMode == SCARD_SHARE_SHARED) State |= SCARD_STATE_INUSE;
    if (Card.ShareMode == 1) State |= SCARD_STATE_EXCLUSIVE;  // SCARD_SHARE_EXCLUSIVE
  }
  return State;
}

TPcscResult FindCard(TPcscHandle Handle, TCard **Card, TReader **Reader, bool WithCard) {
  auto &W = World();
  auto It = W.Cards.find(Handle);
  if (It == W.Cards.end() || !It->second.Open || ContextReleased(It->second.Context)) return SCARD_E_INVALID_HANDLE;
  // Success is 0, so any other result returns here, before Card and Reader are set; callers may
  // use them only after a success.
  if (auto Result = CheckContext(It->second.Context)) return Result;
  *Card = &It->second;
  *Reader = FindReader(FromUtf8(It->second.Reader));
  if (*Reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
  // A swapped card counts as gone too: a connection of generation 1 fails once the reader holds
  // generation 2, although a card is present.
  bool CardGone = ((*Reader)->State & SCARD_STATE_PRESENT) == 0 || (*Reader)->CardGeneration != (*Card)->CardGeneration;
  if (WithCard && (*Card)->ShareMode != SCARD_SHARE_DIRECT && CardGone) return SCARD_W_REMOVED_CARD;
  return SCARD_S_SUCCESS;
}

TPcscResult CheckCard(TPcscHandle Handle) {
  TCard *Card;
  TReader *Reader;
  return FindCard(Handle, &Card, &Reader, true);
}

std::string ReaderOf(TPcscHandle Handle) {
  auto It = World().Cards.find(Handle);
  return It == World().Cards.end() ? std::string() : It->second.Reader;
}

}  // namespace kx::fake::rm
