// A cleanup removes exactly what the scan showed: the rows of the cleanup
// table that only POSIX has (mount points on the way, names sent as their
// bytes that are not UTF-8) and a root flipped while cleanups run.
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

}  // namespace
}  // namespace trovella::engine
