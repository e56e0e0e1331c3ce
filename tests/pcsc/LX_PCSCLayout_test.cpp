// The binding's own declarations against pcsc-lite's header for the architecture being built
// (x86-64, arm64, armhf): the same widths, and every record field at the same offset with the
// same size, so what the library hands the resource manager is what it reads. Checked when this
// file compiles; pcsc-lite's header comes last, as its macros (MAX_ATR_SIZE) would rewrite ours.
#include <cstddef>

#include "pcsc/LX_PCSCDef.h"

namespace {

struct TField {
  std::size_t Offset, Size;
  constexpr bool operator==(const TField &) const = default;
};

#define KX_FIELD(Record, Name) TField{offsetof(Record, Name), sizeof(Record::Name)}
// Both reader-state records name their fields alike.
#define KX_READER_STATE_FIELDS(Record) \
  {KX_FIELD(Record, szReader), KX_FIELD(Record, pvUserData), KX_FIELD(Record, dwCurrentState), \
   KX_FIELD(Record, dwEventState), KX_FIELD(Record, cbAtr), KX_FIELD(Record, rgbAtr)}

namespace ours {
using namespace kx;
constexpr std::size_t Dword = sizeof(TPcscDword), Long = sizeof(TPcscLong), Handle = sizeof(TPcscHandle);
constexpr std::size_t ReaderState = sizeof(TSCardReaderStateA), IoRequest = sizeof(TSCardIoRequest);
constexpr TField ReaderStateFields[] = KX_READER_STATE_FIELDS(TSCardReaderStateA);
constexpr TField IoRequestFields[] = {KX_FIELD(TSCardIoRequest, Protocol), KX_FIELD(TSCardIoRequest, Size)};
}  // namespace ours

}  // namespace

#include <winscard.h>

namespace {

namespace theirs {
constexpr TField ReaderStateFields[] = KX_READER_STATE_FIELDS(SCARD_READERSTATE);
constexpr TField IoRequestFields[] = {KX_FIELD(SCARD_IO_REQUEST, dwProtocol), KX_FIELD(SCARD_IO_REQUEST, cbPciLength)};
}  // namespace theirs

template <std::size_t N>
constexpr bool SameFields(const TField (&A)[N], const TField (&B)[N]) {
  for (std::size_t I = 0; I < N; ++I)
    if (!(A[I] == B[I])) return false;
  return true;
}

static_assert(ours::Dword == sizeof(DWORD) && ours::Long == sizeof(LONG));
static_assert(ours::Handle == sizeof(SCARDHANDLE) && ours::Handle == sizeof(SCARDCONTEXT));
static_assert(ours::ReaderState == sizeof(SCARD_READERSTATE) && SameFields(ours::ReaderStateFields, theirs::ReaderStateFields));
static_assert(ours::IoRequest == sizeof(SCARD_IO_REQUEST) && SameFields(ours::IoRequestFields, theirs::IoRequestFields));

}  // namespace
