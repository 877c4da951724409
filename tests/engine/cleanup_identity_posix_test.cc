// A cleanup removes exactly what the scan showed: the rows of the cleanup
// table that only POSIX has (mount points on the way, names sent as their
// bytes that are not UTF-8), a root flipped while cleanups run, freed bytes
// counted once, and the command line's options for a cleanup.
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cleanup_cases.h"
#include "engine/platform/fs.h"
#include "engine/platform/fs_posix_internal.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::CaptureEmitter;
using testing::cli;
using testing::kPlain;
using testing::TempTree;

TEST(CleanupIdentity, PosixRowsOfTheTable) {
  TempTree t;
  t.file("elsewhere/node_modules/keep", 9);
  t.file("r/a/node_modules/f", 5);
  t.file("r/n/b\xe9ta/node_modules/f", 3);
  testing::Mounts mounts;
  const bool mounted =
      geteuid() == 0 && mounts.mount(t.path("elsewhere"), t.path("r/m"), nullptr, MS_BIND) == 0;
  const std::string r = t.path("r");
  const std::string outside = "not inside the scanned folder " + r;
  std::vector<testing::CleanupCase> cases = {
      {"bytes that are not UTF-8, sent as they are, root-bound",
       kPlain,
       t.path("r/n/b\xe9ta/node_modules"),
       r,
       "",
       3,
       {"r/a"},
       "r/n/b\xe9ta/node_modules"},
  };
  if (mounted) {
    cases.push_back({"a mount point on the way",
                     kPlain,
                     t.path("r/m/node_modules"),
                     r,
                     outside + ": m is a link or a mount point",
                     0,
                     {"elsewhere", "r/a"},
                     ""});
    cases.push_back({"a mount point at the end",
                     kPlain,
                     t.path("r/m"),
                     r,
                     platform::error_text(EBUSY),
                     0,
                     {"elsewhere"},
                     ""});
  } else {
    std::cout << "left out here (a bind mount needs root): the mount points\n";
  }
  testing::check_all(t, cases);
}

// A link at the root flipped back and forth while cleanups bound to the
// scanned folder run: the other folder is never touched, and the run shows
// that both sides of the race were hit.
TEST(CleanupIdentity, ARootFlippedDuringCleanupsNeverLeadsOutside) {
  TempTree t;
  t.dir("a");
  t.dir("b");
  t.link("root", "a");
  const std::string root = t.path("root");
  auto scanned = run_scan(std::make_shared<CaptureEmitter>(), root, {});
  ASSERT_TRUE(scanned.ok());
  const std::string id = scanned.value().root_id;

  std::atomic<bool> stop = false;
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      const std::string next = t.path("next");
      fs::remove(next);
      fs::create_directory_symlink(i % 2 ? "a" : "b", next);
      fs::rename(next, root);  // atomic: the root always names a or b
    }
  });
  int removed = 0;
  int refused = 0;
  int outside = 0;
  for (int round = 0; round < 400 && (removed == 0 || refused == 0 || round < 50); ++round) {
    t.file("a/node_modules/f", 1);
    t.file("b/node_modules/keep", 1);
    DeleteReport r =
        run_delete(std::make_shared<CaptureEmitter>(), {root + "/node_modules"}, root, id);
    if (!fs::exists(t.path("b/node_modules/keep"))) ++outside;
    if (r.ok == 1) {
      ++removed;
    } else if (r.failed.size() == 1 &&
               r.failed[0].error ==
                   "the scanned folder " + root + " has changed since the scan; scan again") {
      ++refused;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(removed, 0);
  EXPECT_GT(refused, 0);
}

// Two cleanups of one tree at once: each file counts for the one that
// removed it. A hook holds each cleanup at its first removal until the
// other has got there too, so that they always overlap.
TEST(FreedBytes, TwoCleanupsOfOneTreeCountItOnce) {
  TempTree t;
  int overlapped = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string d = "r" + std::to_string(round);
    for (int i = 0; i < 200; ++i)
      t.file(d + "/t/s" + std::to_string(i % 10) + "/f" + std::to_string(i), 10);
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::thread::id> arrived;
    testing::ScopedFaultHook hook([&](platform::SeamCall call, platform::PathView) {
      if (call != platform::SeamCall::kRemove) return platform::Error();
      std::unique_lock<std::mutex> lock(mu);
      if (arrived.insert(std::this_thread::get_id()).second) {
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived.size() >= 2; });
      }
      return platform::Error();
    });
    DeleteReport a, b;
    std::thread other(
        [&] { a = run_delete(std::make_shared<CaptureEmitter>(), {t.path(d + "/t")}); });
    b = run_delete(std::make_shared<CaptureEmitter>(), {t.path(d + "/t")});
    other.join();
    if (arrived.size() == 2) ++overlapped;
    EXPECT_LE(a.freed_bytes + b.freed_bytes, 2000u) << "round " << round;
    EXPECT_GE(a.ok + b.ok, 1u);
    if (a.ok + b.ok == 2) {
      EXPECT_EQ(a.freed_bytes + b.freed_bytes, 2000u) << "round " << round;
    }
    EXPECT_FALSE(fs::exists(t.path(d + "/t")));
  }
  EXPECT_EQ(overlapped, 20) << "the two cleanups did not always meet";
}

TEST(DirHandle, MovesKeepTheMountRootMark) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  TempTree t;
  t.dir("src");
  t.dir("mnt");
  ASSERT_EQ(mount(t.path("src").c_str(), t.path("mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  platform::Dir d = *platform::open_dir(t.path("mnt"), platform::Follow::kNo);
  ASSERT_TRUE(platform::DirAccess::mount_root(d));
  platform::Dir moved(std::move(d));
  EXPECT_TRUE(platform::DirAccess::mount_root(moved));
  platform::Dir assigned = *platform::open_dir(t.path("src"), platform::Follow::kNo);
  assigned = std::move(moved);
  EXPECT_TRUE(platform::DirAccess::mount_root(assigned));
  EXPECT_TRUE(assigned.is_open());
  assigned = platform::Dir();
  umount2(t.path("mnt").c_str(), MNT_DETACH);
}

TEST(CommandLine, OptionsAnywhereAndDashDash) {
  TempTree t;
  t.dir("--events");
  t.file("x/f", 4);
  t.file("-y/f", 2);
  testing::CwdGuard cwd(t.root());
  const testing::CliRun removed = cli({"delete", "x", "--events"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "{\"freed_bytes\":4,\"ok\":1,\"failed\":[]}\n");
  EXPECT_TRUE(fs::exists(t.path("--events")));
  EXPECT_EQ(cli({"delete", "--", "-y"}).out, "{\"freed_bytes\":2,\"ok\":1,\"failed\":[]}\n");
  const testing::CliRun bogus = cli({"delete", "--bogus", "q"});
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.status, 2);
}

TEST(CommandLine, RootIdRefusesARootThatADeployFlipped) {
  TempTree t;
  t.file("app/releases/v1/node_modules/OLD", 4);
  t.file("app/releases/v2/node_modules/LIVE", 5);
  t.link("app/current", "releases/v1");
  const std::string root = t.path("app/current");
  const testing::CliRun scan = cli({"scan", root});
  ASSERT_EQ(scan.status, 0);
  auto scanned = nlohmann::json::parse(scan.out, nullptr, false);
  const std::string id = scanned["root_id"];
  fs::remove(root);
  t.link("app/current", "releases/v2");
  const testing::CliRun refused =
      cli({"delete", "--root", root, "--root-id", id, root + "/node_modules"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("has changed since the scan; scan again"), std::string::npos)
      << refused.out;
  EXPECT_TRUE(fs::exists(t.path("app/releases/v2/node_modules/LIVE")));
  EXPECT_TRUE(fs::exists(t.path("app/releases/v1/node_modules/OLD")));
  // An id alone names no folder: a usage error.
  const testing::CliRun alone = cli({"delete", "--root-id", id, root + "/node_modules"});
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.status, 2);
}

}  // namespace
}  // namespace trovella::engine
