// IUnknown for objects without owner.
#include "platform/unknown.h"

#include <cstring>
#include <stdexcept>

namespace kx::platform {

namespace {

constexpr std::int32_t E_POINTER = static_cast<std::int32_t>(0x80004003);

// COM callers reach these by position, so the order QueryInterface, AddRef, Release is fixed.
struct TUnknownVtbl {
  std::int32_t(KX_STDCALL *QueryInterface)(void *, const KX_GUID *, void **);
  std::int32_t(KX_STDCALL *AddRef)(void *);
  std::int32_t(KX_STDCALL *Release)(void *);
};

const TUnknownVtbl UnknownVtbl = {&TInterfacedPersistent::QueryInterfaceSlot, &TInterfacedPersistent::AddRefSlot,
                                  &TInterfacedPersistent::ReleaseSlot};

bool SameGuid(const KX_GUID &A, const KX_GUID &B) { return std::memcmp(&A, &B, sizeof(KX_GUID)) == 0; }

}  // namespace

TInterfacedPersistent::TInterfacedPersistent() : FUnknown{&UnknownVtbl, this} {}

TInterfacedPersistent::~TInterfacedPersistent() = default;

std::int32_t TInterfacedPersistent::QueryInterface(const KX_GUID &IID, void **Obj) {
  if (SameGuid(IID, IID_KX_IUnknown)) {
    *Obj = &FUnknown;
    return KX_S_OK;
  }
  // Entries are tried in listing order, so of two with the same IID the first answers. The result
  // is not counted, as AddRef has no effect here.
  for (int I = 0; I < FInterfaceCount; ++I) {
    if (SameGuid(IID, FInterfaces[I].IID)) {
      *Obj = FInterfaces[I].Interface;
      return KX_S_OK;
    }
  }
  *Obj = nullptr;
  return KX_E_NOINTERFACE;
}

// Keeps the pointer, not a copy, so Interface must stay valid as long as this object can be
// queried. Setting Owner is what lets QueryInterfaceSlot find its way back. With MaxInterfaces at
// 4, a fifth call throws before anything is changed.
void TInterfacedPersistent::AddInterface(const KX_GUID &IID, TInterfaceRef *Interface) {
  if (FInterfaceCount == MaxInterfaces) throw std::length_error("TInterfacedPersistent: too many interfaces");
  Interface->Owner = this;
  FInterfaces[FInterfaceCount++] = {IID, Interface};
}

std::int32_t KX_STDCALL TInterfacedPersistent::QueryInterfaceSlot(void *This, const KX_GUID *IID, void **Obj) {
  // As COM asks of every QueryInterface: no place for the result, no answer.
  if (!Obj) return E_POINTER;
  if (!IID) {
    *Obj = nullptr;
    return E_POINTER;
  }
  // This is the address of the sub-object whose table was called, FUnknown or a listed one; Owner
  // leads from either to the same lookup.
  return static_cast<TInterfaceRef *>(This)->Owner->QueryInterface(*IID, Obj);
}

std::int32_t KX_STDCALL TInterfacedPersistent::AddRefSlot(void *) { return -1; }

// Never 0, so no caller sees a last release.
std::int32_t KX_STDCALL TInterfacedPersistent::ReleaseSlot(void *) { return -1; }

}  // namespace kx::platform
