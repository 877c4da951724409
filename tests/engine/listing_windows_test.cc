// Listings on a file system that refuses the class with file ids, as
// \\tsclient and some NAS shares do (put in through the fault hook: wine's
// shares know the class): the first listing of the walk falls back to
// FileFullDirectoryInfo, the rest of the walk lists so at once, and the
// walks see the same entries, types, lengths, times and attributes.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <map>
#include <string>

#include "engine/platform/fs.h"
#include "engine/records.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "fault_hook.h"
#include "tree.h"

namespace trovella::engine {
namespace {

using platform::Error;
using platform::PathView;
using platform::SeamCall;
using testing::capture;
using testing::ScopedFaultHook;
using testing::TempTree;

// What a walk saw of each entry of a directory: type, length, allocation,
// times and the hidden attribute.
std::map<std::wstring, std::string> listing(const platform::Dir& dir) {
  std::map<std::wstring, std::string> out;
  platform::DirReader reader(dir);
  platform::Entry e;
  while (reader.next(e)) {
    const auto info = reader.info(e);
    std::string seen = std::to_string(static_cast<int>(e.type)) + (e.hidden_attribute ? "h" : "-");
    if (info) {
      seen += " " + std::to_string(info->length) + " " + std::to_string(info->allocated) + " " +
              std::to_string(info->modified) + " " + std::to_string(info->changed);
    }
    out[std::wstring(e.name)] = seen;
  }
  EXPECT_FALSE(reader.error()) << reader.error().text();
  return out;
}

// Refuses the class with ids with `code`, counting how often it was asked.
ScopedFaultHook refuse_ids(DWORD code, std::atomic<int>& asked) {
  return ScopedFaultHook([code, &asked](SeamCall call, PathView) -> Error {
    if (call != SeamCall::kListWithIds) return {};
    ++asked;
    return Error::native(static_cast<platform::ErrorCode>(code));
  });
}

TEST(RefusedListingClass, WalksListWithoutIdsAndSeeTheSame) {
  TempTree t;
  t.file("a/package.json", 2);
  t.file("a/node_modules/pkg/index.js", 1234);
  t.file("a/node_modules/pkg/lib/x.js", 10);
  t.file("b/target/debug/app", 4096);
  t.file("b/target/CACHEDIR.TAG", 43);
  t.file("c/.cache/dist/f", 5);
  t.dir("d/empty");
  ASSERT_TRUE(SetFileAttributesW((L"\\\\?\\" + t.native("c/.cache").native()).c_str(),
                                 FILE_ATTRIBUTE_HIDDEN));
  const auto opened = platform::open_dir(t.native("a/node_modules/pkg"), platform::Follow::kNo);
  ASSERT_TRUE(opened);
  const auto direct = listing(*opened);
  auto scanned = run_scan(capture(), t.root(), {});
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  const std::string want = to_json(scanned.value());

  for (const DWORD code :
       {DWORD{ERROR_INVALID_PARAMETER}, DWORD{ERROR_NOT_SUPPORTED}, DWORD{ERROR_INVALID_LEVEL}}) {
    SCOPED_TRACE(code);
    std::atomic<int> asked{0};
    const ScopedFaultHook hook = refuse_ids(code, asked);
    const auto again = platform::open_dir(t.native("a/node_modules/pkg"), platform::Follow::kNo);
    ASSERT_TRUE(again);
    EXPECT_EQ(listing(*again), direct);
    // The handle remembers: listed again, it is not asked for ids again.
    EXPECT_EQ(listing(*again), direct);
    EXPECT_EQ(asked, 1);

    asked = 0;
    auto fell_back = run_scan(capture(), t.root(), {});
    ASSERT_TRUE(fell_back.ok()) << fell_back.error();
    EXPECT_EQ(to_json(fell_back.value()), want);
    // Each walk asks once, at its start, not once per directory (the tree
    // lists 15 of them).
    EXPECT_GE(asked, 1);
    EXPECT_LE(asked, 4);
  }

  // Any other refusal is a listing that failed, as before.
  std::atomic<int> asked{0};
  const ScopedFaultHook hook = refuse_ids(ERROR_ACCESS_DENIED, asked);
  const auto denied = run_scan(capture(), t.root(), {});
  EXPECT_FALSE(denied.ok());
}

// A cleanup lists what it removes the same way.
TEST(RefusedListingClass, ACleanupRemovesWithoutIds) {
  TempTree t;
  t.file("x/node_modules/a/b/c", 7);
  t.file("x/node_modules/d", 3);
  std::atomic<int> asked{0};
  const ScopedFaultHook hook = refuse_ids(ERROR_NOT_SUPPORTED, asked);
  const DeleteReport r = run_delete(capture(), {t.path("x/node_modules")}, t.root());
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 10u);
  EXPECT_FALSE(t.exists("x/node_modules"));
  EXPECT_TRUE(t.exists("x"));
}

}  // namespace
}  // namespace trovella::engine
