// Discovery on real trees: which folders are found and reported, the
// "discover" events, and the order, against a reference walk.
#include "engine/discovery.h"

#include <dirent.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "engine/scan.h"
#include "engine/walk/budget.h"
#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

using testing::CaptureEmitter;
using testing::path_set;
using testing::paths_of;
using testing::random_tree;
using testing::scan_ok;
using testing::TempTree;

// Reference walk with readdir (the same listing order as the engine's
// getdents): the expected found list and "discover" events.
struct Expected {
  std::vector<std::string> found;
  std::vector<std::pair<std::string, std::uint64_t>> events;  // current, found
};

// Depth first, in listing order: a match is recorded and left alone, and another directory is
// counted and then entered. The counter is shared through the recursion, so the cadence runs over
// the whole tree and not per directory. The directory passed in by the test is itself neither
// matched nor counted.
void reference_walk(const std::string& dir, const std::set<std::string>& names, Expected& out,
                    std::uint64_t& visited) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened adds nothing below it, but its caller has already counted
  // it.
  if (!d) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  // The listing is read to its end and closed before any descent, so a deep tree does not hold one
  // open handle per level.
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n, e->d_type);
  }
  closedir(d);
  for (const auto& [n, type] : entries) {
    // The type comes from the listing, so a symbolic link is DT_LNK and is skipped even when it
    // leads to a directory. This needs a file system that fills in d_type.
    if (type != DT_DIR) continue;
    std::string p = dir + "/" + n;
    if (names.count(n)) {
      out.found.push_back(p);
      continue;
    }
    // Counting comes before the test and the descent, so the 48th directory itself is named in the
    // event, with only the matches met before it.
    if (++visited % 48 == 0) out.events.emplace_back(p, out.found.size());
    reference_walk(p, names, out, visited);
  }
}

TEST(Discovery, MatchingRules) {
  TempTree t;
  t.file("node_modules/a/node_modules/b/f", 5);  // nested: only the outer one
  t.file("Node_Modules/build/f", 2);             // case differs: searched, inner build found
  t.file("BUILD/x", 1);
  t.dir("web/.git/objects/ab");
  t.file("web/dist/app.js", 100);
  // This folder lies under the scanned root, so it is expected once by its own path; the two links
  // to its parent must not add a second entry.
  t.dir("outside/target");
  t.link("web/linked_target", t.path("outside"));  // link to a directory: not entered
  t.link("web/node_modules", t.path("outside"));   // link named like a target: not reported
  auto r = scan_ok(t.root());
  EXPECT_EQ(path_set(r),
            (std::set<std::string>{t.path("node_modules"), t.path("Node_Modules/build"),
                                   t.path("web/dist"), t.path("outside/target")}));
}

TEST(Discovery, RootNamedLikeATargetIsSearchedNotReported) {
  TempTree t;
  // The root's own name is not compared, so the search starts with its children. It stops at
  // pkg/node_modules, the first match below.
  t.file("node_modules/pkg/node_modules/dep/index.js", 9);
  auto r = scan_ok(t.path("node_modules"));
  EXPECT_EQ(paths_of(r), std::vector<std::string>{t.path("node_modules/pkg/node_modules")});
}

TEST(Discovery, CustomTargetsExactWithDuplicates) {
  TempTree t;
  t.dir("a/dist");
  t.dir("b/dist");
  t.dir("c/node_modules");
  t.dir("d/Dist");
  // A given list replaces the default names, so c/node_modules is not reported, and a name given
  // twice must not report its folders twice.
  auto r = scan_ok(t.root(), {"dist", "dist"});
  EXPECT_EQ(path_set(r), (std::set<std::string>{t.path("a/dist"), t.path("b/dist")}));
  EXPECT_EQ(r.total_count, 2u);
}

TEST(Discovery, DerivedFieldsForRootSpellings) {
  TempTree t;
  t.dir("svc/target");
  t.dir("node_modules");
  t.dir("web/packages/ui/node_modules");
  // The path keeps the root as it was spelled, with a slash added only when it does not end in
  // one. The project is at most the first two parts below the root: web/packages/ui/node_modules
  // gives web/packages, while node_modules directly under the root gives just node_modules.
  struct Case {
    std::string root, prefix;
  } cases[] = {
      {t.root(), t.root() + "/"},
      {t.root() + "/", t.root() + "/"},
      {t.root() + "//", t.root() + "//"},
      {t.root() + "/./", t.root() + "/./"},
  };
  for (const auto& c : cases) {
    auto r = scan_ok(c.root);
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const auto& d : r.dirs) got[d.path] = {d.kind, d.project};
    std::map<std::string, std::pair<std::string, std::string>> want = {
        {c.prefix + "svc/target", {"target", "svc/target"}},
        {c.prefix + "node_modules", {"node_modules", "node_modules"}},
        {c.prefix + "web/packages/ui/node_modules", {"node_modules", "web/packages"}},
    };
    EXPECT_EQ(got, want) << c.root;
  }
}

TEST(Discovery, RelativeRoot) {
  TempTree t;
  t.dir("proj/app/build");
  // Declared outside the block because the report is checked after the guard is gone. A relative
  // root stays in front of the path, as in proj/app/build, and is dropped from the project,
  // app/build.
  ScanReport r;
  {
    testing::CwdGuard cwd(t.root());
    r = scan_ok("proj");
  }
  ASSERT_EQ(r.dirs.size(), 1u);
  EXPECT_EQ(r.dirs[0].path, "proj/app/build");
  EXPECT_EQ(r.dirs[0].project, "app/build");
}

TEST(Discovery, NameThatIsNotUtf8) {
  TempTree t;
  // The byte FF cannot occur in UTF-8, so the report shows U+FFFD (EF BF BD) in its place. In
  // these literals the hex escape ends at the n; a following letter from a to f would be read as
  // part of it.
  t.file("bad\xFFname/node_modules/f", 4);
  t.dir("x/.venv");
  t.dir("x/target\xFE");  // not a match: the replacement is only for display
  auto emitter = std::make_shared<CaptureEmitter>();
  auto r = scan_ok(t.root(), {}, emitter);
  auto want = t.root() + "/bad\xEF\xBF\xBDname/node_modules";
  std::map<std::string, std::string> got;
  for (const auto& d : r.dirs) got[d.path] = d.project;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{want, "bad\xEF\xBF\xBDname/node_modules"},
                                                     {t.path("x/.venv"), "x/.venv"}}));
  // The progress events must show the same replaced text as the report, so that a reader can match
  // one to the other.
  std::set<std::string> currents;
  for (const auto& e : emitter->events("size")) currents.insert(e.current);
  EXPECT_TRUE(currents.count(want));
  EXPECT_NE(to_json(r).find("bad\xEF\xBF\xBDname"), std::string::npos);
}

TEST(Discovery, EventCadenceOrderAndStableSortMatchAReferenceWalk) {
  for (unsigned seed : {1u, 2u, 3u}) {
    TempTree t;
    random_tree(t, seed, 400);
    Expected want;
    std::uint64_t visited = 0;
    auto names = default_targets();
    reference_walk(t.root(), {names.begin(), names.end()}, want, visited);

    // One walk: with several sharing the tree out, each event may name
    // another path (the parallel walk's own test holds it to the rest).
    platform::WalkBudget one = platform::walk_budget();
    one.discovery_walks = 1;
    auto emitter = std::make_shared<CaptureEmitter>();
    std::vector<std::string> found;
    std::uint64_t got_visited = 0;
    discover_dirs(*emitter, t.root(), names, found, got_visited, {}, &one);
    EXPECT_EQ(found, want.found);
    EXPECT_EQ(got_visited, visited);
    auto events = emitter->events("discover");
    ASSERT_EQ(events.size(), want.events.size());
    ASSERT_EQ(events.size(), visited / 48);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].current, want.events[i].first);
      EXPECT_EQ(events[i].found, want.events[i].second);
      EXPECT_EQ(events[i].done + events[i].total + events[i].bytes_so_far, 0u);
    }

    // The same walk as from a slow disk, feeding a measuring: the listings
    // are read ahead, by helper threads as well, the found folders are marked
    // as found from a disk, and nothing of the order or the events changes.
    {
      std::mutex mu;
      std::set<std::thread::id> openers;
      testing::ScopedFaultHook slow([&](platform::SeamCall call, platform::PathView) {
        if (call == platform::SeamCall::kOpenSubdir) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          std::lock_guard<std::mutex> lock(mu);
          openers.insert(std::this_thread::get_id());
        }
        return platform::Error();
      });
      auto slow_emitter = std::make_shared<CaptureEmitter>();
      std::vector<std::string> slow_found;
      std::uint64_t slow_visited = 0;
      std::vector<FoundDir> handed;
      discover_dirs(
          *slow_emitter, t.root(), names, slow_found, slow_visited,
          [&](FoundDir f) { handed.push_back(std::move(f)); }, &one);
      EXPECT_EQ(slow_found, want.found);
      ASSERT_FALSE(handed.empty());
      EXPECT_TRUE(handed.back().from_disk);
      EXPECT_EQ(slow_visited, visited);
      auto slow_events = slow_emitter->events("discover");
      ASSERT_EQ(slow_events.size(), want.events.size());
      for (std::size_t i = 0; i < slow_events.size(); ++i) {
        EXPECT_EQ(slow_events[i].current, want.events[i].first);
      }
      if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(openers.size(), 1u) << "no listing was read ahead";
      }
    }

    // The full scan: sorted largest first, equal sizes in discovery order.
    auto r = scan_ok(t.root());
    std::map<std::string, std::size_t> order;
    for (std::size_t i = 0; i < want.found.size(); ++i) order[want.found[i]] = i;
    ASSERT_EQ(r.dirs.size(), want.found.size());
    for (std::size_t i = 1; i < r.dirs.size(); ++i) {
      const auto &a = r.dirs[i - 1], &b = r.dirs[i];
      EXPECT_TRUE(a.bytes > b.bytes || (a.bytes == b.bytes && order[a.path] < order[b.path]))
          << a.path << " before " << b.path;
    }
  }
}

TEST(Discovery, EventAtTheFortyEighthDirectoryOnly) {
  // A chain c1/c2/.../cN fixes the walk order; the match inside the last
  // directory is found after the event.
  for (int n : {47, 48, 95}) {
    TempTree t;
    std::string rel;
    for (int i = 1; i <= n; ++i) rel += (i > 1 ? "/c" : "c") + std::to_string(i);
    t.dir(rel + "/target/deeper");
    auto emitter = std::make_shared<CaptureEmitter>();
    auto r = scan_ok(t.root(), {}, emitter);
    EXPECT_EQ(r.total_count, 1u);
    auto events = emitter->events("discover");
    // The matched target is not counted, and these lengths would show it: with 47 links it would
    // be the 48th directory and with 95 the 96th, each giving one event too many. The expected
    // counts are 0, 1 and 1.
    ASSERT_EQ(events.size(), n / 48u) << n;
    if (!events.empty()) {
      std::string at48;
      for (int i = 1; i <= 48; ++i) at48 += "/c" + std::to_string(i);
      EXPECT_EQ(events[0].current, t.root() + at48);
      EXPECT_EQ(events[0].found, 0u);
    }
  }
}

}  // namespace
}  // namespace trovella::engine
