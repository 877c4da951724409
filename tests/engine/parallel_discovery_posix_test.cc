// Discovery shared out among several walks against the one walk: the same
// found list in the same order, the same counts and as many events, on
// generated trees with everything a walk must get right, whatever the
// number of walks and their windows; a stop ends it at once.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "engine/discovery.h"
#include "engine/scan.h"
#include "engine/walk/budget.h"
#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::CaptureEmitter;
using testing::Mounts;
using testing::TempTree;

// A tree of random depth and width: matches (built-in names, one chosen by
// the user), hidden folders, links to folders and to files, names that are
// not UTF-8, folders to exclude and folders that cannot be opened ("u..."),
// and as root a tmpfs mounted inside, holding a match.
struct RandomTree {
  TempTree t;
  Mounts mounts;
  std::vector<std::string> excluded;

  explicit RandomTree(unsigned seed, int dirs = 700) {
    std::mt19937 rng(seed);
    std::vector<std::string> made = {""};
    const char* kinds[] = {"node_modules", "target", "dist", "__pycache__",
                           ".venv",        "build",  "mine"};
    for (int i = 0; i < dirs; ++i) {
      // Mostly below the newest folders: deep chains as well as wide levels.
      const std::size_t from =
          rng() % 3 == 0 ? rng() % made.size()
                         : made.size() - 1 - rng() % std::min<std::size_t>(made.size(), 8);
      const std::string& parent = made[from];
      std::string name;
      const unsigned kind = rng() % 20;
      if (kind < 4) {
        name = kinds[rng() % 7];
      } else if (kind < 5) {
        name = ".h" + std::to_string(i);
      } else if (kind < 7) {
        name = "bad\xff" + std::to_string(i);
      } else if (kind < 9) {
        name = "u" + std::to_string(i);
      } else {
        name = "d" + std::to_string(i);
      }
      const std::string rel = parent.empty() ? name : parent + "/" + name;
      if (fs::exists(t.path(rel))) continue;
      t.dir(rel);
      // Matches and closed folders get something inside, but no walk of
      // their own: they would hide what is made below them.
      if (name.front() == 'u' ||
          std::find(std::begin(kinds), std::end(kinds), name) != std::end(kinds)) {
        t.file(rel + "/inside/node_modules/f", 3);
        continue;
      }
      made.push_back(rel);
      if (rng() % 3 == 0) t.file(rel + "/f", rng() % 100);
      if (rng() % 9 == 0) t.file(rel + "/package.json", 2);
      if (rng() % 17 == 0) t.link(rel + "/to_dir", t.path(parent.empty() ? "." : parent));
      if (rng() % 19 == 0) t.link(rel + "/node_modules_link", t.path(rel + "/f"));
      if (rng() % 97 == 0) excluded.push_back(t.path(rel));
    }
    if (geteuid() == 0) {
      const std::string point = t.path("m/mnt");
      if (mounts.mount("tmpfs", point, "tmpfs", 0, "size=1m") == 0) {
        fs::create_directories(point + "/node_modules/x");
      }
    }
  }
};

// Folders named "u..." cannot be opened, as for lack of permission.
platform::Error unreadable(platform::SeamCall call, platform::PathView name) {
  if (call == platform::SeamCall::kOpenSubdir && name.starts_with("u")) {
    return platform::Error::of(platform::ErrorKind::kDenied);
  }
  return platform::Error();
}

struct Walked {
  std::vector<std::string> found;
  std::uint64_t visited = 0;
  std::size_t events = 0;
  Discovery outcome;
  std::map<std::size_t, std::string> handed;  // by sequence: what measuring was given
};

Walked walk(const RandomTree& tree, const WalkRules& rules, const platform::WalkBudget& budget) {
  Walked w;
  std::mutex mu;
  auto emitter = std::make_shared<CaptureEmitter>();
  w.outcome = discover_dirs(
      *emitter, tree.t.root(), default_targets(), w.found, w.visited,
      [&](FoundDir f) {
        std::lock_guard<std::mutex> lock(mu);
        w.handed[f.sequence] = f.path;
      },
      &budget, nullptr, rules);
  w.events = emitter->events("discover").size();
  return w;
}

TEST(ParallelDiscovery, SameFoundListCountsAndEventsAsOneWalk) {
  testing::ScopedFaultHook hook(unreadable);
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    RandomTree tree(seed);
    for (bool skip_hidden : {false, true}) {
      WalkRules rules;
      rules.skip_hidden = skip_hidden;
      rules.exclude = exclusions_below(tree.t.root(), tree.excluded);
      platform::WalkBudget one = platform::walk_budget();
      one.discovery_walks = 1;
      const Walked want = walk(tree, rules, one);
      ASSERT_GT(want.found.size(), 8u) << seed;
      ASSERT_GT(want.visited, 100u) << seed;
      ASSERT_GT(want.outcome.unreadable, 0u);
      if (geteuid() == 0) {
        ASSERT_EQ(want.outcome.not_entered, 1u);
      }
      for (std::size_t free : {8u, 16u, 64u}) {
        for (std::size_t walks : {1u, 2u, 16u}) {
          // The windows the descriptors give, however many walks share them.
          platform::WalkBudget budget = platform::walk_budget(free, 16);
          budget.discovery_walks = walks;
          const std::string what = "seed " + std::to_string(seed) + ", " + std::to_string(walks) +
                                   " walks, " + std::to_string(free) + " free" +
                                   (skip_hidden ? ", hidden skipped" : "");
          const Walked got = walk(tree, rules, budget);
          EXPECT_EQ(got.found, want.found) << what;
          EXPECT_EQ(got.visited, want.visited) << what;
          EXPECT_EQ(got.events, want.events) << what;
          EXPECT_EQ(got.outcome.unreadable, want.outcome.unreadable) << what;
          EXPECT_EQ(got.outcome.not_entered, want.outcome.not_entered) << what;
          // What measuring was given, put in the walk's order.
          ASSERT_EQ(got.outcome.order.size(), got.found.size()) << what;
          for (std::size_t i = 0; i < got.found.size(); ++i) {
            EXPECT_EQ(got.handed.at(got.outcome.order[i]), got.found[i]) << what;
          }
        }
      }
    }
  }
}

// The scan's report (sorted by size, equal sizes in the walk's order) is
// byte for byte the one-core report on any count of cores and descriptors,
// as nobody with folders closed to it (mode 000, and 644: listed but not
// searched).
TEST(ParallelDiscovery, TheReportOnEveryCoreCountIsTheOneCoreReport) {
  if (geteuid() != 0) GTEST_SKIP() << "other core counts and nobody need root";
  RandomTree tree(7, 500);
  chmod(tree.t.root().c_str(), 0755);
  int closed = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree.t.root())) {
    if (!e.is_directory() || e.is_symlink()) continue;
    const std::string name = e.path().filename().string();
    if (name.starts_with("u")) chmod(e.path().c_str(), ++closed % 2 ? 0000 : 0644);
  }
  ASSERT_GT(closed, 4);
  const testing::CliRun one = testing::cli({"scan", tree.t.root()}, {"--nobody", "--cores", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  const auto report = nlohmann::json::parse(one.out);
  ASSERT_GT(report["dirs"].size(), 20u);
  ASSERT_GT(report["unreadable"].get<int>(), 0);
  for (const char* cores : {"2", "16"}) {
    for (const char* free : {"8", "16", "64"}) {
      const testing::CliRun got =
          testing::cli({"scan", tree.t.root()},
                       {"--nobody", "--cores", cores, "--nofile", "128", "--free", free});
      EXPECT_EQ(got.status, 0) << cores << " cores, " << free << " free: " << got.err;
      EXPECT_TRUE(got.out == one.out) << cores << " cores, " << free << " free gave another report";
    }
  }
}

// A stop in the middle of a slow scan on many walks ends it within a second,
// with only folders measured to the end.
TEST(ParallelDiscovery, AStopEndsTheWalksAtOnce) {
  TempTree t;
  // Chains, which a walk cannot share out: each walk must see the stop
  // itself.
  for (int i = 0; i < 40; ++i) {
    const std::string p = "p" + std::to_string(i);
    std::string chain = p;
    for (int j = 0; j < 40; ++j) chain += "/c";
    t.dir(chain);
    t.file(p + "/node_modules/m/f", 10 + i);
  }
  const ScanReport full = testing::scan_ok(t.root());
  ASSERT_EQ(full.dirs.size(), 40u);
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& d : full.dirs) sizes[d.path] = d.bytes;

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> opens{0};
  std::atomic<std::int64_t> stopped_at{0};
  testing::ScopedFaultHook slow([&](platform::SeamCall call, platform::PathView) {
    if (call == platform::SeamCall::kOpenSubdir) {
      if (++opens == 100) {
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
        stop->store(true);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return platform::Error();
  });
  ScanOptions options;
  options.stop = stop;
  const auto r = run_scan(testing::capture(), t.root(), {}, options);
  const auto ended = std::chrono::steady_clock::now().time_since_epoch().count();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(stop->load()) << "the scan ended before the stop";
  EXPECT_TRUE(r.value().stopped);
  EXPECT_LT(std::chrono::steady_clock::duration(ended - stopped_at.load()),
            std::chrono::seconds(1));
  EXPECT_LT(r.value().dirs.size(), 40u);
  for (const auto& d : r.value().dirs) EXPECT_EQ(d.bytes, sizes.at(d.path)) << d.path;
}

}  // namespace
}  // namespace trovella::engine
