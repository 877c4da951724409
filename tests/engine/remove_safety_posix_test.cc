// Removal never reaches outside the tree it was given: links, a racing
// swap of a directory for a link, mount points; and it removes completely
// what it may: read-only directories, very deep and very wide trees. Denied
// removals stop one path only.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/walk/resolve.h"
#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::CaptureEmitter;
using testing::chown_tree;
using testing::exists;
using testing::kNobody;
using testing::mode_snapshot;
using testing::TempTree;

// Runs run_delete on `paths` as the user nobody, so that permissions apply
// although the tests run as root; gives the report.
DeleteReport delete_as_nobody(const std::vector<std::string>& paths) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  int status = testing::run_as_nobody([&] {
    close(fds[0]);
    std::string json = to_json(run_delete(std::make_shared<CaptureEmitter>(), paths));
    return write(fds[1], json.data(), json.size()) == static_cast<ssize_t>(json.size());
  });
  close(fds[1]);
  std::string json;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) json.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(status, 0);
  DeleteReport r;
  if (status != 0) return r;
  auto j = nlohmann::json::parse(json);
  r.freed_bytes = j["freed_bytes"];
  r.ok = j["ok"];
  for (const auto& f : j["failed"]) r.failed.push_back({f["path"], f["error"]});
  return r;
}

#define REQUIRE_ROOT()                                                \
  do {                                                                \
    if (geteuid() != 0) {                                             \
      GTEST_SKIP() << "needs root to create other owners and mounts"; \
    }                                                                 \
  } while (false)

TEST(RemoveTreeSafety, LinksInsideTheTreeAreRemovedAsLinks) {
  REQUIRE_ROOT();
  // As nobody, with the outside owned by nobody: a removal that followed a
  // link would either delete the outside or fail on what nobody may not
  // delete (below "/"); both show.
  TempTree t;
  ASSERT_EQ(chmod(t.root().c_str(), 0755), 0);
  t.file("outside/f", 10);
  t.file("outside/d/g", 20);
  t.file("outside_file", 30);
  t.file("p/x", 5);
  t.link("p/to_dir", t.path("outside"));
  t.link("p/rel", "../outside/d");
  t.link("p/sub/to_file", t.path("outside_file"));
  t.link("p/sub/to_root", "/");
  t.link("p/sub/dangling", t.path("nothing"));
  fs::create_hard_link(t.path("outside_file"), t.path("p/sub/hard"));
  ASSERT_EQ(mkfifo(t.path("p/sub/fifo").c_str(), 0644), 0);
  chown_tree(t.root(), kNobody);
  const auto before = mode_snapshot(t.path("outside"));
  const auto file_before = mode_snapshot(t.path("outside_file"));

  DeleteReport r = delete_as_nobody({t.path("p")});
  EXPECT_EQ(r.ok, 1u);
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 35u);  // x and the hard link's file; links count nothing
  EXPECT_FALSE(exists(t.path("p")));
  EXPECT_EQ(mode_snapshot(t.path("outside")), before);
  EXPECT_EQ(mode_snapshot(t.path("outside_file")), file_before);
  EXPECT_TRUE(exists("/etc/passwd"));
}

TEST(RemoveTreeSafety, DirectorySwappedForALinkDuringRemoval) {
  // Another thread keeps exchanging one directory of the tree with a link to
  // a directory outside it, as fast as it can, while the tree is removed.
  // The removal may fail or leave the link's other side alone, but must
  // never touch the outside. A hook notes each time the removal was about
  // to open or remove the victim while it was swapped: the race happened.
  TempTree t;
  t.file("outside/f", 10);
  t.file("outside/a/f0", 10);
  t.file("outside/sub/d/g", 20);
  const auto before = mode_snapshot(t.path("outside"));
  int failures = 0;
  std::atomic<int> raced{0};
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const std::string r = "r" + std::to_string(round) + "/";
    for (int i = 0; i < 30; ++i) t.file(r + "tree/a/f" + std::to_string(i), 1);
    for (int i = 0; i < 10; ++i) t.file(r + "tree/a/sub/f" + std::to_string(i), 1);
    t.file(r + "tree/a/sub/d/g", 1);
    t.file(r + "tree/b/f", 1);
    // The tree itself, a directory in it, or one further down.
    const char* victims[] = {"tree", "tree/a", "tree/a/sub"};
    const std::string victim = t.path(r + victims[round % 3]);
    const std::string other = t.link(r + "holder/swap", t.path("outside"));
    const std::string victim_name = fs::path(victim).filename().string();
    testing::ScopedFaultHook hook([&](platform::SeamCall call, platform::PathView name) {
      if ((call == platform::SeamCall::kOpenToRemove || call == platform::SeamCall::kRemove) &&
          name == victim_name && fs::is_symlink(victim)) {
        ++raced;
      }
      return platform::Error();
    });

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed))
        renameat2(AT_FDCWD, victim.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    if (platform::remove_tree(t.path(r + "tree")).failed()) ++failures;
    stop = true;
    swapper.join();

    ASSERT_EQ(mode_snapshot(t.path("outside")), before) << "round " << round;
    fs::remove_all(t.path(r));  // never follows links
  }
  RecordProperty("failed_rounds", failures);
  RecordProperty("raced", raced.load());
  EXPECT_GT(raced.load(), 0) << "the swaps never met the removal";
}

TEST(RemoveTreeSafety, VanishingEntriesCountAsRemoved) {
  // Another removal takes a subtree while the tree around it is removed:
  // everything the outer removal meets may vanish under it, and it must
  // still succeed. The subtree goes at each step of the outer removal in
  // turn (through the hook), and again at random from another thread.
  TempTree t;
  int vanished_under_it = 0;
  for (int k = 1;; ++k) {
    const std::string r = "k" + std::to_string(k);
    for (int i = 0; i < 12; ++i)
      t.file(r + "/big/d" + std::to_string(i % 3) + "/f" + std::to_string(i), 1);
    t.file(r + "/small/f", 1);
    int calls = 0;
    platform::RemoveResult inner;
    bool acting = false;
    testing::ScopedFaultHook hook([&](platform::SeamCall, platform::PathView) {
      if (!acting && ++calls == k) {
        acting = true;  // the hook is asked by this removal too
        inner = platform::remove_tree(t.path(r + "/big"));
        acting = false;
      }
      return platform::Error();
    });
    const platform::RemoveResult outer = platform::remove_tree(t.path(r));
    EXPECT_FALSE(outer.failed()) << "step " << k;
    EXPECT_TRUE(!inner.failed() || inner.error.kind() == platform::ErrorKind::kNotFound)
        << inner.error.text();
    EXPECT_FALSE(exists(t.path(r)));
    if (calls < k) break;
    if (inner.freed > 0 && inner.freed < 12) ++vanished_under_it;
  }
  // Some steps fell inside the subtree: part of it went under the outer removal.
  EXPECT_GT(vanished_under_it, 0);
  for (int round = 0; round < 50; ++round) {
    const std::string r = "r" + std::to_string(round);
    for (int i = 0; i < 40; ++i)
      t.file(r + "/big/d" + std::to_string(i % 8) + "/f" + std::to_string(i), 1);
    t.file(r + "/small/f", 1);
    platform::RemoveResult inner;
    std::thread other([&] { inner = platform::remove_tree(t.path(r + "/big")); });
    const platform::RemoveResult outer = platform::remove_tree(t.path(r));
    other.join();
    EXPECT_FALSE(outer.failed()) << "round " << round;
    EXPECT_TRUE(!inner.failed() || inner.error.kind() == platform::ErrorKind::kNotFound)
        << inner.error.text();
    EXPECT_FALSE(exists(t.path(r)));
  }
}

TEST(RemoveTreeSafety, MountPointsAreNeverEntered) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    const char* mount_at;  // relative to the tree
    bool bind;             // bind mount of "outside" (same device), else a fresh tmpfs
    const char* request;
  };
  const Case cases[] = {
      {"tmpfs inside", "p/a/mnt", false, "p"},
      {"bind mount inside", "p/bind", true, "p"},
      {"tmpfs at the path", "m", false, "m"},
      {"bind mount at the path", "m", true, "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.file("outside/f", 10);
    t.file("outside/d/g", 20);
    t.file("p/a/f", 3);
    t.file("p/z", 4);
    t.file("q/f", 6);
    const std::string at = t.path(c.mount_at);
    testing::Mounts m;
    const int error = m.mount(c.bind ? t.path("outside") : "none", at, c.bind ? nullptr : "tmpfs",
                              c.bind ? MS_BIND : 0);
    if (error != 0) GTEST_SKIP() << "cannot mount here: " << platform::error_text(error);
    if (!c.bind) {
      std::ofstream(at + "/inside") << "mounted data";
      fs::create_directories(at + "/deeper");
    }
    const auto mounted_before = mode_snapshot(at);
    const auto outside_before = mode_snapshot(t.path("outside"));

    DeleteReport r =
        run_delete(std::make_shared<CaptureEmitter>(), {t.path(c.request), t.path("q")});
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].path, t.path(c.request));
    EXPECT_EQ(r.failed[0].error, "Device or resource busy (os error 16)");
    EXPECT_EQ(r.ok, 1u);
    EXPECT_EQ(r.freed_bytes, 6u);
    EXPECT_FALSE(exists(t.path("q")));
    EXPECT_EQ(mode_snapshot(at), mounted_before);
    EXPECT_EQ(mode_snapshot(t.path("outside")), outside_before);
  }
}

TEST(RemoveTreeSafety, PermissionDeniedStopsThatPathOnly) {
  REQUIRE_ROOT();
  TempTree t;
  ASSERT_EQ(chmod(t.root().c_str(), 0755), 0);
  t.file("p1/a", 1);
  t.file("p1/b", 2);
  t.file("p1/locked/keep", 3);
  t.file("p2/f", 4);
  t.file("p2/ro/f", 5);  // read-only directories of our own are no obstacle
  t.file("p2/ro/inner/f", 6);
  chown_tree(t.root(), kNobody);
  ASSERT_EQ(lchown(t.path("p1/locked").c_str(), 0, 0), 0);
  ASSERT_EQ(lchown(t.path("p1/locked/keep").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(t.path("p2/ro/inner").c_str(), 0500), 0);
  ASSERT_EQ(chmod(t.path("p2/ro").c_str(), 0555), 0);

  DeleteReport r = delete_as_nobody({t.path("p1"), t.path("p2")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].path, t.path("p1"));
  EXPECT_EQ(r.failed[0].error, "Permission denied (os error 13)");
  EXPECT_EQ(r.ok, 1u);
  EXPECT_EQ(r.freed_bytes, 15u);
  // Files beside the locked directory were removed before it was reached,
  // and stay removed.
  EXPECT_FALSE(exists(t.path("p1/a")));
  EXPECT_FALSE(exists(t.path("p1/b")));
  EXPECT_TRUE(exists(t.path("p1/locked/keep")));
  EXPECT_FALSE(exists(t.path("p2")));
}

TEST(RemoveTreeSafety, ImmutableFileStopsEvenRoot) {
  TempTree t;
  t.file("p/a", 1);
  const std::string pinned = t.file("p/d/pinned", 2);
  t.file("q/f", 4);
  testing::Immutable pin(pinned);
  if (pin.error() != 0) GTEST_SKIP() << "cannot set the immutable flag: " << pin.error_text();

  DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), {t.path("p"), t.path("q")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].error, "Operation not permitted (os error 1)");
  EXPECT_EQ(r.failed[0].removed_bytes, 1u);  // p/a, gone before the stop
  EXPECT_EQ(r.ok, 1u);
  EXPECT_EQ(r.freed_bytes, 4u);
  EXPECT_FALSE(exists(t.path("p/a")));
  EXPECT_TRUE(exists(pinned));
  EXPECT_FALSE(exists(t.path("q")));
}

// Makes a chain of `depth` directories named `name` below `root` (deeper
// than any path the kernel accepts), with a file of one byte in every
// tenth, owned by `uid`. Gives the number of files.
std::uint64_t make_chain(const std::string& root, int depth, const std::string& name,
                         unsigned uid) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t files = 0;
  for (int level = 0; level < depth && fd >= 0; ++level) {
    mkdirat(fd, name.c_str(), 0755);
    fchownat(fd, name.c_str(), uid, uid, AT_SYMLINK_NOFOLLOW);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    if (fd >= 0 && level % 10 == 0) {
      int f = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f >= 0 && write(f, "x", 1) == 1) ++files;
      fchown(f, uid, uid);
      close(f);
    }
  }
  if (fd >= 0) close(fd);
  return files;
}

TEST(RemoveTreeLarge, DeeperThanPathMaxAndTheDefaultDescriptorLimit) {
  REQUIRE_ROOT();
  TempTree t;
  ASSERT_EQ(chmod(t.root().c_str(), 0755), 0);
  ASSERT_EQ(lchown(t.root().c_str(), kNobody, kNobody), 0);
  constexpr int kDepth = 2500;  // 2500 levels of 10 bytes: 27 KB of path
  const std::string name = "level-name";
  t.dir("deep");
  ASSERT_EQ(lchown(t.path("deep").c_str(), kNobody, kNobody), 0);
  const std::uint64_t files = make_chain(t.path("deep"), kDepth, name, kNobody);
  ASSERT_EQ(files, 250u);

  // A path beyond PATH_MAX, given directly: its subtree goes, the 1199
  // levels above it stay.
  std::string inner = t.path("deep");
  for (int i = 0; i < 1200; ++i) inner += "/" + name;
  ASSERT_GT(inner.size(), static_cast<std::size_t>(PATH_MAX));
  DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), {inner});
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 130u);
  EXPECT_TRUE(platform::is_directory(inner.substr(0, inner.size() - name.size() - 1)));
  EXPECT_FALSE(platform::is_directory(inner));

  // The rest of the chain, from a process whose descriptor limit is the
  // usual 1024.
  const int status = testing::run_as_nobody([&] {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 1024;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    const platform::RemoveResult removed = platform::remove_tree(t.path("deep"));
    if (removed.failed()) fprintf(stderr, "remove_tree: %s\n", removed.error.text().c_str());
    return !removed.failed();
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(exists(t.path("deep")));
}

// Deeper than the levels a removal keeps open, it goes up through ".." and
// takes only the directory it left there: a directory moved out of the
// tree meanwhile is neither removed nor its new parent taken for the old.
// Run in a child whose root directory is the tree, so that even a removal
// that went wrong could not climb out of it.
TEST(RemoveTreeLarge, GoingUpADeepChainTakesOnlyTheDirectoriesItLeft) {
  REQUIRE_ROOT();
  TempTree t;
  std::string chain = "/r/node_modules";
  for (int i = 0; i < 100; ++i) chain += "/d";
  fs::create_directories(t.root() + chain);
  t.file("elsewhere/keep", 4);
  const std::optional<std::string> text = testing::with_tree_as_fs_root(t, [](std::string) {
    int ups = 0;
    testing::ScopedFaultHook hook([&](platform::SeamCall call, platform::PathView name) {
      if (call == platform::SeamCall::kOpenSubdir && name == ".." && ups++ == 0) {
        // The deepest level left: everything below it is gone by now.
        std::string top = "/r/node_modules";
        std::error_code ec;
        while (fs::is_directory(top + "/d", ec)) top += "/d";
        ::rename(top.c_str(), "/elsewhere/d");
      }
      return platform::Error();
    });
    const platform::Error error = platform::remove_tree("/r/node_modules").error;
    return std::to_string(ups) + " " + error.text();
  });
  if (!text) GTEST_SKIP() << "cannot run in a tree of its own";
  EXPECT_EQ(*text, "1 " + platform::Error::of(platform::ErrorKind::kChanged).text());
  EXPECT_TRUE(fs::is_directory(t.path("elsewhere/d")));
  EXPECT_EQ(testing::read(t.path("elsewhere/keep")), "xxxx");
  EXPECT_TRUE(fs::is_directory(t.path("r/node_modules/d")));

  // Left alone, the same chain goes whole.
  const std::string rest = t.path("r/node_modules");
  EXPECT_FALSE(platform::remove_tree(rest).failed());
  EXPECT_FALSE(exists(rest));
}

TEST(RemoveTreeLarge, FlatAndWideDirectories) {
  // 200,000 files in one directory, and more subdirectories in one
  // directory than a single pass over it notes.
  TempTree t;
  t.dir("flat");
  t.dir("wide");
  int flat = open(t.path("flat").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int wide = open(t.path("wide").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(flat, 0);
  ASSERT_GE(wide, 0);
  for (int i = 0; i < 200000; ++i) {
    int f =
        openat(flat, ("file-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    if (i % 1000 == 0) {
      ASSERT_EQ(write(f, "xy", 2), 2);
    }
    close(f);
  }
  for (int i = 0; i < 10000; ++i) {
    const std::string d = "dir-" + std::to_string(i);
    ASSERT_EQ(mkdirat(wide, d.c_str(), 0755), 0);
    int f = openat(wide, (d + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "x", 1), 1);
    close(f);
  }
  close(flat);
  close(wide);

  DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), {t.path("flat"), t.path("wide")});
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.ok, 2u);
  EXPECT_EQ(r.freed_bytes, 400u + 10000u);
  EXPECT_FALSE(exists(t.path("flat")));
  EXPECT_FALSE(exists(t.path("wide")));
}

}  // namespace
}  // namespace trovella::engine
