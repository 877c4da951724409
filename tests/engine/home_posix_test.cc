// Scanning a home folder: folders below hidden ones are marked, excluded
// paths and hidden folders are left out, and a scan can be stopped.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "engine/scan.h"
#include "engine/walk/budget.h"
#include "engine/walk/usage.h"
#include "tree.h"

namespace trovella::engine {
namespace {

using testing::CaptureEmitter;
using testing::TempTree;

ScanReport scan_with(const std::string& root, ScanOptions options,
                     std::vector<std::string> targets = {},
                     std::shared_ptr<EventEmitter> emitter = nullptr) {
  if (!emitter) emitter = std::make_shared<CaptureEmitter>();
  auto result = run_scan(emitter, root, std::move(targets), std::move(options));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? result.value() : ScanReport{};
}

// Path below the root -> in_hidden.
std::map<std::string, bool> marks(const ScanReport& r, const std::string& root) {
  std::map<std::string, bool> out;
  for (const auto& d : r.dirs) out[d.path.substr(root.size() + 1)] = d.in_hidden;
  return out;
}

TEST(HiddenFolders, MarkedByADotNamedFolderBetweenTheRootAndThem) {
  TempTree t;
  // Path below the root -> whether a dot-named folder lies between.
  const std::map<std::string, bool> table = {
      {"web/node_modules", false},
      {".vscode/extensions/x/node_modules", true},          // just below the root
      {"p/.nvm/versions/node/v20/lib/node_modules", true},  // deeper
      {"p/q/r/s/.deep/build", true},                        // deeper still
      {".config/.cache", true},  // a dot-named match below a dot-named folder
      {"web/.venv", false},      // its own dot name does not count
      {".next", false},          // nor directly in the root
      {"a.b/dist", false},       // a dot inside a name is no hidden folder
  };
  for (const auto& [rel, hidden] : table) t.file(rel + "/f", 3);
  EXPECT_EQ(marks(scan_with(t.root(), {}), t.root()), table);

  // A hidden root itself does not count: only what lies between.
  t.file(".home/proj/dist/f", 1);
  t.file(".home/.local/share/tool/out/f", 1);
  EXPECT_EQ(marks(scan_with(t.path(".home"), {}), t.path(".home")),
            (std::map<std::string, bool>{{"proj/dist", false}, {".local/share/tool/out", true}}));

  // Skipping hidden folders leaves exactly the unmarked ones; a found
  // folder's own dot name is still a match.
  ScanOptions skip;
  skip.skip_hidden = true;
  std::map<std::string, bool> unmarked;
  for (const auto& [rel, hidden] : table)
    if (!hidden) unmarked[rel] = false;
  EXPECT_EQ(marks(scan_with(t.root(), skip), t.root()), unmarked);
}

TEST(Exclusions, WholePathsBelowTheRootAreNeitherEnteredNorReported) {
  TempTree t;
  for (const char* rel : {"code/web/node_modules", "code/web/dist", "code2/node_modules",
                          "vendor/lib/node_modules", "api/node_modules", "other/target"}) {
    t.file(std::string(rel) + "/f", 5);
  }
  t.dir("api/node_modules/keep");
  t.link("code2/via", t.path("vendor"));  // never followed anyway
  t.link("alias", t.root());
  const auto found = [&](const std::string& root, std::vector<std::string> exclude) {
    ScanOptions options;
    options.exclude = std::move(exclude);
    std::set<std::string> out;
    for (const auto& d : scan_with(root, options).dirs) out.insert(d.path.substr(root.size() + 1));
    return out;
  };
  const std::set<std::string> all = {"code/web/node_modules", "code/web/dist",
                                     "code2/node_modules",    "vendor/lib/node_modules",
                                     "api/node_modules",      "other/target"};
  EXPECT_EQ(found(t.root(), {}), all);

  struct Case {
    std::vector<std::string> exclude;
    std::set<std::string> gone;
  };
  const std::vector<Case> cases = {
      // A folder and everything below it; "code2" only shares a prefix.
      {{t.path("code")}, {"code/web/node_modules", "code/web/dist"}},
      {{t.path("code/")}, {"code/web/node_modules", "code/web/dist"}},
      // A found folder itself, or a folder inside one: its cleanup would
      // remove the excluded folder too.
      {{t.path("api/node_modules")}, {"api/node_modules"}},
      {{t.path("api/node_modules/keep")}, {"api/node_modules"}},
      {{t.path("vendor"), t.path("other/target")}, {"vendor/lib/node_modules", "other/target"}},
      // Named through a link, the folder it resolves to.
      {{t.path("alias/code/web")}, {"code/web/node_modules", "code/web/dist"}},
      // Not there, or not below the root: nothing changes.
      {{t.path("missing"), t.path("code/we"), "/proc"}, {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> want;
    std::set_difference(all.begin(), all.end(), c.gone.begin(), c.gone.end(),
                        std::inserter(want, want.end()));
    EXPECT_EQ(found(t.root(), c.exclude), want) << c.exclude.front();
  }
  // The root reached through a link still meets its excluded paths.
  EXPECT_EQ(found(t.path("alias"), {t.path("code"), t.path("code2"), t.path("vendor")}),
            (std::set<std::string>{"api/node_modules", "other/target"}));
  // The root itself, or a folder holding it: nothing is searched.
  EXPECT_TRUE(found(t.path("code"), {t.path("code")}).empty());
  EXPECT_TRUE(found(t.path("code"), {t.root()}).empty());
}

// Stops the scan from inside its own events, after `after` of `phase`.
class StopAt final : public EventEmitter {
 public:
  StopAt(std::string phase, std::size_t after) : phase_(std::move(phase)), after_(after) {}
  bool emit(std::string_view, const ProgressEvent& event) override {
    ++events_;
    if (stop->load()) ++late_;
    if (event.phase == phase_ && ++seen_ == after_) stop->store(true);
    return true;
  }
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::size_t> events_{0};
  std::atomic<std::size_t> late_{0};  // events emitted after the stop

 private:
  std::string phase_;
  std::size_t after_;
  std::atomic<std::size_t> seen_{0};
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(Stop, EndsTheScanEarlyWithOnlyCompleteFolders) {
  TempTree t;
  // Many projects to discover, each with a found folder of many directories
  // to measure.
  for (int p = 0; p < 40; ++p) {
    const std::string project = "p" + std::to_string(p);
    for (int i = 0; i < 10; ++i) t.dir(project + "/src/m" + std::to_string(i));
    for (int i = 0; i < 40; ++i) {
      t.file(project + "/node_modules/m" + std::to_string(i) + "/index.js", 100 + i);
    }
  }
  const ScanReport full = scan_with(t.root(), {});
  ASSERT_EQ(full.dirs.size(), 40u);
  EXPECT_FALSE(full.stopped);
  std::map<std::string, std::uint64_t> full_bytes;
  for (const auto& d : full.dirs) full_bytes[d.path] = d.bytes;
  const std::size_t descriptors = open_descriptors();

  // During discovery, and while the found folders are measured.
  for (const auto& [phase, after] : {std::pair{"discover", 3}, std::pair{"size", 1}}) {
    auto emitter = std::make_shared<StopAt>(phase, after);
    ScanOptions options;
    options.stop = emitter->stop;
    const ScanReport r = scan_with(t.root(), options, {}, emitter);
    EXPECT_TRUE(r.stopped) << phase;
    EXPECT_EQ(r.total_count, r.dirs.size());
    if (std::string(phase) == "discover") {
      // Discovery is one thread: it ends at once. (Measuring threads may
      // each have an event on its way when the stop comes.)
      EXPECT_LT(r.dirs.size(), full.dirs.size());
      EXPECT_EQ(emitter->late_.load(), 0u) << "events after the stop";
    }
    std::uint64_t total = 0;
    for (const auto& d : r.dirs) {
      EXPECT_EQ(d.bytes, full_bytes[d.path]) << d.path << " was measured only in part";
      total += d.bytes;
    }
    EXPECT_EQ(r.total_bytes, total);
    // Nothing left open, and the next scan finds everything again.
    EXPECT_EQ(open_descriptors(), descriptors) << phase;
    EXPECT_EQ(to_json(scan_with(t.root(), {})), to_json(full)) << phase;
  }

  // A stop before the start measures nothing; a folder's walk stops too.
  ScanOptions stopped;
  stopped.stop = std::make_shared<std::atomic<bool>>(true);
  const ScanReport none = scan_with(t.root(), stopped);
  EXPECT_TRUE(none.stopped);
  EXPECT_TRUE(none.dirs.empty());
  const std::atomic<bool> stop{true};
  auto measure = [&](const std::atomic<bool>* stop_flag) {
    const std::string path = t.path("p0/node_modules");
    return platform::measure_tree(*platform::open_dir(path, platform::Follow::kNo), path,
                                  platform::walk_budget().walk_window, stop_flag);
  };
  EXPECT_TRUE(measure(&stop).stopped);
  EXPECT_FALSE(measure(nullptr).stopped);
}

}  // namespace
}  // namespace trovella::engine
