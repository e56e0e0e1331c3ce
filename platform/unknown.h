// IUnknown for an object without owner: AddRef and Release return -1 and change nothing, so
// the object lives until it is freed explicitly. QueryInterface answers IUnknown and the
// interfaces the object lists.
#pragma once

#include <cstdint>

#include "host/uKX_SmartcardIntf.h"
#include "platform/method.h"

namespace kx::platform {

class TInterfacedPersistent;

// An interface sub-object: its table, then the object that implements it. Slots 0-2 of every
// table are the three static operations below.
struct TInterfaceRef {
  const void *lpVtbl;
  TInterfacedPersistent *Owner;
};

class TInterfacedPersistent : public TObject {
 public:
  TInterfacedPersistent();
  ~TInterfacedPersistent() override;

  // S_OK and the pointer for IUnknown (the base's own IUnknown sub-object) or a listed
  // interface; otherwise *Obj := null and E_NOINTERFACE.
  std::int32_t QueryInterface(const KX_GUID &IID, void **Obj);

  static std::int32_t KX_STDCALL QueryInterfaceSlot(void *This, const KX_GUID *IID, void **Obj);
  static std::int32_t KX_STDCALL AddRefSlot(void *This);
  static std::int32_t KX_STDCALL ReleaseSlot(void *This);

 protected:
  // Lists an interface of the object (a TInterfaceRef member of the derived class).
  void AddInterface(const KX_GUID &IID, TInterfaceRef *Interface);

 private:
  static constexpr int MaxInterfaces = 4;
  struct TEntry {
    KX_GUID IID;
    TInterfaceRef *Interface;
  };
  TInterfaceRef FUnknown;
  TEntry FInterfaces[MaxInterfaces] = {};
  int FInterfaceCount = 0;
};

}  // namespace kx::platform
