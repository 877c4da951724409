// The Windows resources of trovella-cli.exe, read from the built file: what
// Explorer shows (version block, icon group) and what the loader obeys (the
// manifest). Runs in the folder that holds the program.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr wchar_t kProgram[] = L"trovella-cli.exe";

std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
  std::wstring key = std::wstring(L"\\StringFileInfo\\000004B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) return L"?";
  return static_cast<const wchar_t*>(value);
}

TEST(CliResources, VersionBlockNamesTrovella) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(kProgram, &ignored);
  ASSERT_NE(size, 0u) << "error " << GetLastError();
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(kProgram, 0, size, block.data()));

  EXPECT_EQ(version_string(block, L"ProductName"), L"Trovella");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"0.1.0");
  EXPECT_EQ(version_string(block, L"FileVersion"), L"0.1.0");
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Trovella");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(1, 0)));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);                                  // .0.0
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(CliResources, IconGroupAndManifest) {
  HMODULE module = LoadLibraryExW(kProgram, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << "error " << GetLastError();

  // The icon group with the six sizes of the program's icon.
  HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(32512), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  const auto* header = static_cast<const WORD*>(LockResource(LoadResource(module, group)));
  EXPECT_EQ(header[2], 6);  // idCount after idReserved, idType

  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr);
  const std::string_view manifest(
      static_cast<const char*>(LockResource(LoadResource(module, found))),
      SizeofResource(module, found));
  EXPECT_NE(manifest.find("<longPathAware"), std::string_view::npos);
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string_view::npos);
  FreeLibrary(module);
}

}  // namespace
