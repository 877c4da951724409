// The measuring stage on real trees: its "size" events, found folders
// measured only as discovery saw them, and boundaries below them.
#include "engine/measuring.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "engine/scan.h"
#include "engine/walk/budget.h"
#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

using testing::CaptureEmitter;
using testing::Mounts;
using testing::scan_ok;
using testing::TempTree;

TEST(Measure, SizeEventsCoverEveryDoneOnceAfterEveryDiscoverEvent) {
  TempTree t;
  std::uint64_t total = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string p = "p" + std::to_string(i);
    t.file(p + "/node_modules/f", i * 10);
    total += i * 10;
    // Folders to walk between the matches, so that measuring starts while
    // "discover" events are still to come.
    for (const char* d : {"/src/a", "/src/b", "/src/c", "/docs"}) t.dir(p + d);
  }
  auto emitter = std::make_shared<CaptureEmitter>();
  auto r = scan_ok(t.root(), {}, emitter);
  const auto records = emitter->records();
  std::size_t last_discover = 0, first_size = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].event.phase == "discover") last_discover = i;
    if (records[i].event.phase == "size") first_size = std::min(first_size, i);
  }
  EXPECT_GT(last_discover, 0u);
  EXPECT_LT(last_discover, first_size);
  auto events = emitter->events("size");
  ASSERT_EQ(events.size(), 60u);
  std::set<std::uint64_t> dones;
  std::uint64_t max_bytes = 0;
  for (const auto& e : events) {
    dones.insert(e.done);
    EXPECT_EQ(e.total, 60u);
    EXPECT_EQ(e.found, 60u);
    max_bytes = std::max(max_bytes, e.bytes_so_far);
  }
  EXPECT_EQ(dones.size(), 60u);
  EXPECT_EQ(*dones.begin(), 1u);
  EXPECT_EQ(*dones.rbegin(), 60u);
  EXPECT_EQ(max_bytes, total);
  EXPECT_EQ(r.total_bytes, total);
  EXPECT_EQ(r.dirs.front().bytes, 590u);
}

// Each folder measured goes out at once as its record, the report's own
// but for what the git step adds, long before discovery ends where it is
// slow; a folder that could not be measured sends none.
TEST(Measure, EachMeasuredFolderSendsItsRecordAtOnce) {
  TempTree t;
  for (int i = 0; i < 40; ++i) {
    const std::string p = "p" + std::to_string(i);
    t.file(p + "/node_modules/m/f", 100 + i);
    t.file(p + "/package.json", 1);
    for (const char* d : {"/src/a", "/src/b", "/src/c", "/docs"}) t.dir(p + d);
  }
  // Discovery's listings slowed, so that measuring runs ahead of it.
  testing::ScopedFaultHook slow([&](platform::SeamCall call, platform::PathView name) {
    if (call == platform::SeamCall::kOpenSubdir && name == "src") {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return platform::Error();
  });
  auto emitter = std::make_shared<CaptureEmitter>();
  const ScanReport r = scan_ok(t.root(), {}, emitter);
  ASSERT_EQ(r.dirs.size(), 40u);
  const auto sent = emitter->dirs();
  ASSERT_EQ(sent.size(), 40u);
  std::map<std::string, std::string> reported;
  for (const auto& d : r.dirs) reported[d.path] = to_json(d);
  std::set<std::string> seen;
  for (const auto& s : sent) {
    EXPECT_EQ(s.name, kScanDir);
    EXPECT_EQ(to_json(s.dir), reported[s.dir.path]);
    EXPECT_TRUE(seen.insert(s.dir.path).second) << s.dir.path << " sent twice";
  }
  std::size_t last_discover = 0;
  const auto records = emitter->records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].event.phase == "discover") last_discover = i + 1;
  }
  EXPECT_LT(sent.front().after, last_discover) << "held until discovery ended";
}

// A found folder swapped for a link after discovery saw it is never measured
// through the link, nor is another folder moved into its place.
// Found folders from a slow disk are measured by more walks at once than
// there are cores, most of them waiting for the disk.
TEST(Measure, MoreWalksThanCoresWhileTheDiskIsRead) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  TempTree t;
  for (int i = 0; i < 24; ++i) {
    for (int j = 0; j < 6; ++j) {
      t.file("p" + std::to_string(i) + "/node_modules/m" + std::to_string(j) + "/f", 1);
    }
  }
  std::atomic<int> walking{0};
  std::atomic<int> most{0};
  testing::ScopedFaultHook slow([&](platform::SeamCall call, platform::PathView name) {
    if (call != platform::SeamCall::kOpenSubdir) return platform::Error();
    if (name.substr(0, 1) == "m") {  // a measuring walk, inside a found folder
      const int now = ++walking;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --walking;
    } else {  // discovery's listings
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return platform::Error();
  });
  const ScanReport r = scan_ok(t.root());
  EXPECT_EQ(r.dirs.size(), 24u);
#if !defined(__SANITIZE_ADDRESS__)
  // How many walks are at work at once is a matter of timing, which a
  // sanitizer build's slowness on a machine busy with the other tests does
  // not keep: asked of the plain build only.
  if (platform::walk_budget().walks > cores) {
    EXPECT_GT(most.load(), static_cast<int>(cores));
  }
#else
  static_cast<void>(cores);
#endif
}

TEST(FoundFolders, MeasuredAsDiscoverySawThem) {
  TempTree t;
  t.file("outside/big", 100000);
  t.file("r/a/node_modules/f", 3);
  t.file("r/b/node_modules/f", 4);
  t.file("r/c/node_modules/f", 5);
  t.file("r/other/f", 6);
  for (bool held : {true, false}) {
    auto emitter = std::make_shared<CaptureEmitter>();
    std::vector<PathString> paths;
    std::vector<FoundDir> found;
    std::uint64_t visited = 0;
    platform::WalkBudget budget = platform::walk_budget();
    if (!held) budget.held_parents = 0;  // reached again by name from the start
    const Discovery d = discover_dirs(
        *emitter, t.path("r"), {"node_modules"}, paths, visited,
        [&](FoundDir f) {
          if (!held) f.parent.reset();
          found.push_back(std::move(f));
        },
        &budget);
    ASSERT_FALSE(d.error) << d.error.text();
    ASSERT_EQ(found.size(), 3u);
    fs::rename(t.path("r/a/node_modules"), t.path("r/a/moved"));
    fs::create_directory_symlink(t.path("outside"), t.path("r/a/node_modules"));
    fs::rename(t.path("r/b/node_modules"), t.path("r/b/moved"));
    fs::rename(t.path("r/other"), t.path("r/b/node_modules"));
    const ScanReport r = measure_dirs(t.path("r"), std::move(found), *emitter);
    ASSERT_EQ(r.dirs.size(), 1u) << to_json(r);
    EXPECT_EQ(r.dirs[0].path, t.path("r/c/node_modules"));
    EXPECT_EQ(r.dirs[0].bytes, 5u);
    EXPECT_EQ(r.unreadable, 2u);
    EXPECT_EQ(emitter->events("size").size(), 3u);
    ASSERT_EQ(emitter->dirs().size(), 1u);
    EXPECT_EQ(emitter->dirs()[0].dir.path, t.path("r/c/node_modules"));
    // Back as they were for the next round.
    fs::remove(t.path("r/a/node_modules"));
    fs::rename(t.path("r/a/moved"), t.path("r/a/node_modules"));
    fs::rename(t.path("r/b/node_modules"), t.path("r/other"));
    fs::rename(t.path("r/b/moved"), t.path("r/b/node_modules"));
  }
}

TEST(FoundFolders, ASwapRacingTheScanIsNeverMeasuredThroughTheLink) {
  TempTree t;
  t.file("outside/big", 1000000);
  // Folders that keep measuring busy, so that some time passes between
  // discovery seeing node_modules and measuring opening it.
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 40; ++j)
      t.file("r/p" + std::to_string(i) + "/node_modules/d" + std::to_string(j) + "/f", 1);
  }
  t.file("r/x/node_modules/f", 2);
  const std::string nm = t.path("r/x/node_modules");
  const std::string moved = t.path("r/x/moved");
  const std::string link = t.path("r/x/link");
  fs::create_directory_symlink(t.path("outside"), link);
  std::atomic<bool> stop{false};
  // Flips node_modules between the folder and a link to the outside.
  std::thread swapper([&] {
    while (!stop.load()) {
      if (rename(nm.c_str(), moved.c_str()) != 0) continue;
      if (rename(link.c_str(), nm.c_str()) != 0) continue;
      // Each state a while, so that discovery and measuring, a few
      // milliseconds apart, see them independently.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      rename(nm.c_str(), link.c_str());
      rename(moved.c_str(), nm.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  int through_link = 0, swapped_after_discovery = 0, rounds = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0;
       round < 2000 && swapped_after_discovery < 3 && std::chrono::steady_clock::now() < deadline;
       ++round) {
    rounds = round + 1;
    auto result = run_scan(std::make_shared<CaptureEmitter>(), t.path("r"), {"node_modules"});
    ASSERT_TRUE(result.ok());
    const ScanReport& r = result.value();
    for (const auto& d : r.dirs) {
      if (d.path == nm && d.bytes != 2) ++through_link;
    }
    // Found as a folder, a link by the time it was measured: left out and said.
    if (r.unreadable > 0) ++swapped_after_discovery;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(through_link, 0);
  EXPECT_GT(swapped_after_discovery, 0)
      << "the swap never fell between discovery and measuring in " << rounds << " rounds";
}

// A btrfs subvolume has a device of its own without being a mount: below a
// found folder it is a boundary like a mount point, in measuring as in
// removal, and the report says the folder's figures stop there.
TEST(Boundaries, ABtrfsSubvolumeBelowAFoundFolderIsNotEnteredAndSaid) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mkfs.btrfs";
  TempTree t;
  const std::string image = t.path("fs.img");
  const std::string m = t.path("m");
  Mounts mounts;
  t.dir("m");
  if (std::system(("truncate -s 120M '" + image + "' && mkfs.btrfs -q '" + image + "' 2>/dev/null")
                      .c_str()) != 0 ||
      !mounts.run("mount -o loop '" + image + "'", m)) {
    GTEST_SKIP() << "cannot mount a btrfs image here";
  }
  t.file("m/proj/node_modules/f", 10);
  ASSERT_EQ(std::system(("btrfs -q subvolume create '" + m + "/proj/node_modules/sub'").c_str()),
            0);
  ASSERT_EQ(std::system(("btrfs -q subvolume create '" + m + "/proj/vol'").c_str()), 0);
  t.file("m/proj/node_modules/sub/big", 5000);
  t.file("m/proj/vol/dist/g", 7);  // in a subvolume beside: not searched

  auto result = run_scan(std::make_shared<CaptureEmitter>(), m, {});
  ASSERT_TRUE(result.ok()) << result.error();
  const ScanReport& r = result.value();
  ASSERT_EQ(r.dirs.size(), 1u) << to_json(r);
  EXPECT_EQ(r.dirs[0].bytes, 10u);
  EXPECT_EQ(r.unreadable, 1u);
}

}  // namespace
}  // namespace trovella::engine
