// The Windows resources of trovella-cli.exe, read from the built file: what
// Explorer shows (version block, icon group) and what the loader obeys (the
// manifest). Runs in the folder that holds the program.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "resources.h"

namespace {

constexpr wchar_t kProgram[] = L"trovella-cli.exe";

using trovella::testing::version_string;

TEST(CliResources, VersionBlockNamesTrovella) {
  std::vector<char> block = trovella::testing::version_block(kProgram);
  ASSERT_FALSE(block.empty()) << "error " << GetLastError();

  EXPECT_EQ(version_string(block, L"ProductName"), L"Trovella");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"" TROVELLA_VERSION);
  EXPECT_EQ(version_string(block, L"FileVersion"), L"" TROVELLA_VERSION);
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Trovella");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(1, 0)));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);                                  // .0.0
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(CliResources, IconGroupAndManifest) {
  const trovella::testing::IconAndManifest res = trovella::testing::icon_and_manifest(kProgram);
  // The icon group with the six sizes of the program's icon.
  EXPECT_EQ(res.icons, 6);
  ASSERT_FALSE(res.manifest.empty());
  EXPECT_NE(res.manifest.find("<longPathAware"), std::string::npos);
  EXPECT_NE(res.manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
}

}  // namespace
