// The version resource of KX_Smartcard.dll, read as Windows' version API reads it.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "kx_host.h"

namespace kx::test {
namespace {

// Looks a string up under the first language and code page the resource lists; 0x0409 and 0x04B0
// would give the key 040904b0. The pointers returned point into Info, so the text is copied out. A
// failed lookup yields a bracketed text, which shows up in the caller's comparison.
std::wstring StringValue(const std::vector<char> &Info, const wchar_t *Name) {
  struct TTranslation {
    WORD Language;
    WORD CodePage;
  } *Translation = nullptr;
  UINT Size = 0;
  if (!VerQueryValueW(Info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&Translation), &Size) ||
      Size < sizeof *Translation)
    return L"(no translation)";
  wchar_t Path[96];
  swprintf(Path, 96, L"\\StringFileInfo\\%04x%04x\\%ls", Translation->Language, Translation->CodePage, Name);
  wchar_t *Value = nullptr;
  return VerQueryValueW(Info.data(), Path, reinterpret_cast<void **>(&Value), &Size) ? std::wstring(Value)
                                                                                     : L"(missing)";
}

TEST(ShippedDll, CarriesItsVersionResource) {
  // GetModuleHandleW finds only modules already loaded into the process, so this has to come
  // first.
  SmartcardExport();  // loads it
  wchar_t File[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(GetModuleHandleW(L"" KX_SMARTCARD_FILE), File, MAX_PATH), 0u);
  // The size is 0 when the file has no version resource, which leaves the buffer empty and stops
  // the test at the next check.
  std::vector<char> Info(GetFileVersionInfoSizeW(File, nullptr));
  ASSERT_FALSE(Info.empty());
  ASSERT_TRUE(GetFileVersionInfoW(File, 0, static_cast<DWORD>(Info.size()), Info.data()));

  VS_FIXEDFILEINFO *Fixed = nullptr;
  UINT Size = 0;
  ASSERT_TRUE(VerQueryValueW(Info.data(), L"\\", reinterpret_cast<void **>(&Fixed), &Size));
  EXPECT_EQ(Fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(Fixed->dwFileVersionLS, 0x00020000u);  // .2.0
  EXPECT_EQ(Fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(Fixed->dwProductVersionLS, 0x00000000u);
  EXPECT_EQ(StringValue(Info, L"FileDescription"), L"KX_Smartcard");
  EXPECT_EQ(StringValue(Info, L"ProductName"), L"KX_Smartcard");
  EXPECT_EQ(StringValue(Info, L"FileVersion"), L"1.0.2.0");
  EXPECT_EQ(StringValue(Info, L"ProductVersion"), L"1.0.0.0");
}

}  // namespace
}  // namespace kx::test
