// A cleanup removes exactly what the scan showed: the rows of the cleanup
// table that only POSIX has (mount points on the way, names sent as their
// bytes that are not UTF-8) and a root flipped while cleanups run.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cleanup_cases.h"
#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::CaptureEmitter;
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

// A root removed and made again: ext4 gives the new folder the freed inode
// back at once, so device and inode alone take it for the scanned one. Its
// birth time and generation tell it apart: a cleanup bound to the old
// scan's root_id is refused, untouched. On a loop-mounted ext4 image on
// the disk, through the command line.
TEST(CleanupIdentity, ARootMadeAgainWithTheSameInodeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  char base[] = "/var/tmp/trovella-ext4-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string image = std::string(base) + "/fs.img", m = std::string(base) + "/m";
  struct Cleanup {
    std::string base;
    ~Cleanup() { fs::remove_all(base); }
  } cleanup{base};
  testing::Mounts mounts;
  fs::create_directories(m);
  if (std::system(("truncate -s 64M '" + image + "' && mkfs.ext4 -q -F '" + image + "' 2>/dev/null")
                      .c_str()) != 0 ||
      !mounts.run("mount -o loop '" + image + "'", m)) {
    GTEST_SKIP() << "cannot mount an ext4 image here";
  }
  const std::string r = m + "/r", found = r + "/p/node_modules";
  auto inode = [](const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  int reused = 0;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    testing::put(found + "/f", "old");
    const ino_t before = inode(r);
    const testing::CliRun scanned = testing::cli({"scan", r});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    const std::string id = nlohmann::json::parse(scanned.out)["root_id"];
    fs::remove_all(r);
    testing::put(found + "/f", "new");
    if (inode(r) == before) ++reused;
    const testing::CliRun removed = testing::cli({"delete", "--root", r, "--root-id", id, found});
    EXPECT_EQ(removed.status, 1) << round << ": " << removed.out;
    const auto report = nlohmann::json::parse(removed.out);
    EXPECT_EQ(report["ok"], 0) << round;
    ASSERT_EQ(report["failed"].size(), 1u) << round;
    EXPECT_EQ(report["failed"][0]["code"], "root_changed") << round << ": " << removed.out;
    EXPECT_TRUE(fs::exists(found + "/f")) << round << ": a root made again was cleaned";
    // The scanned root itself is still recognised, by its new id.
    const testing::CliRun again = testing::cli({"scan", r});
    const std::string new_id = nlohmann::json::parse(again.out)["root_id"];
    if (round == 0) {
      const testing::CliRun ok = testing::cli({"delete", "--root", r, "--root-id", new_id, found});
      EXPECT_EQ(ok.status, 0) << ok.out;
      EXPECT_FALSE(fs::exists(found));
    }
    fs::remove_all(r);
  }
  std::printf("the root made again had its old inode in %d of %d rounds\n", reused, kRounds);
  // Else this file system did not show the fault, and nothing was proved.
  EXPECT_GT(reused, 0);
}

}  // namespace
}  // namespace trovella::engine
