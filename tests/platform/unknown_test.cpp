// IUnknown of an object without owner.
#include "platform/unknown.h"

#include <gtest/gtest.h>

namespace kx::platform {
namespace {

using TQueryInterface = std::int32_t(KX_STDCALL *)(void *, const KX_GUID *, void **);
using TCountSlot = std::int32_t(KX_STDCALL *)(void *);
// Slot order is the COM binary layout every IUnknown-derived interface starts with; reordering the
// fields would make the tests call the wrong function.
struct TTable {
  TQueryInterface QueryInterface;
  TCountSlot AddRef;
  TCountSlot Release;
};

constexpr KX_GUID IID_Listed = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from IID_Listed in the last byte alone (9 against 8), so a comparison that stops short
// of the full 16 bytes would wrongly match it.
constexpr KX_GUID IID_Other = {0x01020304, 0x0506, 0x0708, {1, 2, 3, 4, 5, 6, 7, 9}};
const TTable ListedTable = {&TInterfacedPersistent::QueryInterfaceSlot, &TInterfacedPersistent::AddRefSlot,
                            &TInterfacedPersistent::ReleaseSlot};

class TListing : public TInterfacedPersistent {
 public:
  // FListed is already initialised when the constructor body runs, so the address registered here
  // refers to a ref whose table is set.
  TListing() { AddInterface(IID_Listed, &FListed); }
  TInterfaceRef FListed{&ListedTable, nullptr};
};

// An interface pointer addresses a record whose first field points to the table, hence the two
// dereferences; TInterfaceRef must keep that pointer first.
const TTable &TableOf(void *Interface) { return *static_cast<const TTable *>(*static_cast<void **>(Interface)); }

TEST(UnknownTest, AddRefAndReleaseReturnMinusOneAndChangeNothing) {
  TListing Object;
  void *Unknown = nullptr;
  ASSERT_EQ(Object.QueryInterface(IID_KX_IUnknown, &Unknown), KX_S_OK);
  for (void *Interface : {Unknown, static_cast<void *>(&Object.FListed)}) {
    for (int I = 0; I < 5; ++I) {
      // The slot returns a signed 32-bit value, so -1 becomes 0xFFFFFFFF after the cast.
      EXPECT_EQ(static_cast<std::uint32_t>(TableOf(Interface).AddRef(Interface)), 0xFFFFFFFFu);
      EXPECT_EQ(static_cast<std::uint32_t>(TableOf(Interface).Release(Interface)), 0xFFFFFFFFu);
    }
  }
  void *Again = nullptr;
  EXPECT_EQ(TableOf(Unknown).QueryInterface(Unknown, &IID_Listed, &Again), KX_S_OK);
  EXPECT_EQ(Again, &Object.FListed) << "the object is still whole";
}

TEST(UnknownTest, QueryInterfaceAnswersIUnknownAndListedInterfacesOnly) {
  TListing Object;
  void *Listed = &Object.FListed;
  void *Unknown = nullptr;
  EXPECT_EQ(TableOf(Listed).QueryInterface(Listed, &IID_KX_IUnknown, &Unknown), KX_S_OK);
  ASSERT_NE(Unknown, nullptr);
  EXPECT_NE(Unknown, Listed) << "the base's own IUnknown sub-object";
  EXPECT_EQ(TableOf(Unknown).QueryInterface, &TInterfacedPersistent::QueryInterfaceSlot);
  EXPECT_EQ(TableOf(Unknown).AddRef, &TInterfacedPersistent::AddRefSlot);
  EXPECT_EQ(TableOf(Unknown).Release, &TInterfacedPersistent::ReleaseSlot);
  void *Back = nullptr;
  // Going back from IUnknown must give the same pointer the test started from.
  EXPECT_EQ(TableOf(Unknown).QueryInterface(Unknown, &IID_Listed, &Back), KX_S_OK);
  EXPECT_EQ(Back, Listed);

  // Starts non-null, so the null check below proves that a refused query clears the output.
  void *Other = Listed;
  EXPECT_EQ(TableOf(Listed).QueryInterface(Listed, &IID_Other, &Other), KX_E_NOINTERFACE);
  EXPECT_EQ(Other, nullptr);
  EXPECT_EQ(TableOf(Listed).QueryInterface(Listed, &IID_Listed, nullptr), static_cast<std::int32_t>(0x80004003))
      << "E_POINTER, nothing written";
}

}  // namespace
}  // namespace kx::platform
