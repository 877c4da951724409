// A removal takes all it can: an entry that resists its own removal
// (immutable, not ours, a file that is a mount point) is left with the
// folders holding it, the rest goes, and the failure names it; an error of
// where the removal is still stops the path at once. A folder whose mode
// the removal changed, and then leaves, gets its mode back.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/remove.h"
#include "engine/scan.h"
#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::ErrorKind;
using platform::PathString;
using platform::PathView;
using platform::SeamCall;
using testing::Immutable;
using testing::ScopedFaultHook;
using testing::TempTree;

using testing::left_in;
using testing::thousand_files;

TEST(RemoveTreeSafety, ALockedFileLeavesOnlyItselfAndItsFolders) {
  TempTree t;
  const std::string found = thousand_files(t);
  Immutable locked(found + "/.bin/esbuild");
  if (locked.error() != 0) GTEST_SKIP() << "no immutable flag here: " << locked.error_text();
  t.file("q/target/f", 4);
  const testing::CliRun run =
      testing::cli({"delete", "--root", t.path("."), found, t.path("q/target")});
  EXPECT_EQ(run.status, 1) << run.err;
  const auto report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["ok"], 1);
  ASSERT_EQ(report["failed"].size(), 1u) << run.out;
  const auto& failure = report["failed"][0];
  EXPECT_EQ(failure["error"], "Operation not permitted (os error 1)");
  EXPECT_EQ(failure["code"], "denied");
  EXPECT_EQ(failure["removed_bytes"], 50 * 19 * 3 + 49 * 2);  // every file but the locked one
  EXPECT_EQ(failure["blocked"], nlohmann::json::parse(R"({"entry":".bin/esbuild","count":1})"));
  EXPECT_EQ(left_in(found), (std::set<std::string>{".bin", ".bin/esbuild"}));
  EXPECT_FALSE(fs::exists(t.path("q/target")));
}

// Several resist: each is left, the first named, all counted; the folders
// holding none of them go.
TEST(RemoveTreeSafety, EveryResistingEntryIsLeftAndCounted) {
  TempTree t;
  const std::string found = thousand_files(t);
  Immutable a(found + "/pkg3/lib/f0"), b(found + "/pkg40/lib/f7"), c(found + "/.bin/tool9");
  if (a.error() != 0) GTEST_SKIP() << "no immutable flag here: " << a.error_text();
  const DeleteReport r = run_delete(testing::capture(), {found});
  ASSERT_EQ(r.failed.size(), 1u);
  ASSERT_TRUE(r.failed[0].blocked);
  EXPECT_EQ(r.failed[0].blocked->count, 3u);
  const std::set<std::string> resisting = {"pkg3/lib/f0", "pkg40/lib/f7", ".bin/tool9"};
  EXPECT_TRUE(resisting.count(r.failed[0].blocked->entry)) << r.failed[0].blocked->entry;
  EXPECT_EQ(left_in(found),
            (std::set<std::string>{"pkg3", "pkg3/lib", "pkg3/lib/f0", "pkg40", "pkg40/lib",
                                   "pkg40/lib/f7", ".bin", ".bin/tool9"}));
}

// A folder the removal made writable to empty it is left as it was when
// something in it stays: an entry that resisted, or a stop.
TEST(RemoveTreeSafety, AFolderLeftGetsItsModeBack) {
  if (geteuid() != 0) GTEST_SKIP() << "the immutable flag and a mount need root";
  TempTree t;
  t.file("p/node_modules/ro/locked", 3);
  t.file("p/node_modules/ro/other", 4);
  t.file("p/node_modules/ro/deep/x", 5);
  t.file("s/node_modules/ro/f", 6);
  t.dir("s/node_modules/ro/mnt");
  testing::Mounts mounts;
  ASSERT_TRUE(mounts.run("mount -t tmpfs none", t.path("s/node_modules/ro/mnt")));
  Immutable locked(t.path("p/node_modules/ro/locked"));
  if (locked.error() != 0) GTEST_SKIP() << "no immutable flag here: " << locked.error_text();
  for (const char* ro : {"p/node_modules/ro", "p/node_modules/ro/deep", "s/node_modules/ro"}) {
    ASSERT_EQ(chmod(t.path(ro).c_str(), 0555), 0);
  }
  const DeleteReport r = run_delete(
      testing::capture(), {t.path("p/node_modules"), t.path("s/node_modules")}, t.path("."));
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_EQ(r.failed[1].code, "mount_point");  // a stop
  auto mode = [&](const char* rel) {
    struct stat st {};
    return lstat(t.path(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(mode("p/node_modules/ro"), 0555u);
  EXPECT_FALSE(fs::exists(t.path("p/node_modules/ro/deep")));
  EXPECT_FALSE(fs::exists(t.path("p/node_modules/ro/other")));
  EXPECT_EQ(mode("s/node_modules/ro"), 0555u);
  EXPECT_TRUE(fs::exists(t.path("s/node_modules/ro/mnt")));
}

// A file mounted inside a found folder (a file of the same file system
// bound there, or one of another) is a boundary like a mounted directory:
// not counted, said in unreadable; the cleanup removes the rest and leaves
// it with the folders holding it, saying why.
TEST(Boundaries, AFileMountPointIsNotCountedAndIsLeftByTheCleanup) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempTree t;
  t.file("r/p/node_modules/a", 10);
  t.file("r/p/node_modules/sub/bound", 1);
  t.file("r/p/node_modules/other/tmp", 1);
  t.file("r/p/node_modules/other/g", 20);
  t.file("outside/big", 5000);
  t.dir("tmpfs");
  testing::Mounts mounts;
  ASSERT_TRUE(mounts.run("mount -t tmpfs none", t.path("tmpfs")));
  t.file("tmpfs/huge", 7000);
  ASSERT_TRUE(mounts.run("mount --bind '" + t.path("outside/big") + "'",
                         t.path("r/p/node_modules/sub/bound")));
  ASSERT_TRUE(mounts.run("mount --bind '" + t.path("tmpfs/huge") + "'",
                         t.path("r/p/node_modules/other/tmp")));
  const std::string found = t.path("r/p/node_modules");
  for (const std::vector<std::string>& narrow :
       {std::vector<std::string>{}, std::vector<std::string>{"--refuse", "statx", "38"}}) {
    const testing::CliRun scan = testing::cli({"scan", t.path("r")}, narrow);
    ASSERT_EQ(scan.status, 0) << scan.err;
    const auto report = nlohmann::json::parse(scan.out);
    ASSERT_EQ(report["dirs"].size(), 1u);
    EXPECT_EQ(report["dirs"][0]["bytes"], 30) << narrow.size();
    EXPECT_EQ(report["unreadable"], 2) << narrow.size();
  }
  const testing::CliRun run = testing::cli({"delete", "--root", t.path("r"), found});
  const auto report = nlohmann::json::parse(run.out);
  ASSERT_EQ(report["failed"].size(), 1u) << run.out;
  const auto& failure = report["failed"][0];
  EXPECT_EQ(failure["code"], "mount_point");
  EXPECT_EQ(failure["error"], "Device or resource busy (os error 16)");
  EXPECT_EQ(failure["blocked"]["count"], 2);
  EXPECT_EQ(left_in(found), (std::set<std::string>{"sub", "sub/bound", "other", "other/tmp"}));
  EXPECT_EQ(fs::file_size(t.path("outside/big")), 5000u);
  EXPECT_EQ(fs::file_size(t.path("tmpfs/huge")), 7000u);
}

}  // namespace
}  // namespace trovella::engine
