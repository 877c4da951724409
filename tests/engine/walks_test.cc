// Scan and cleanup on real trees made with std::filesystem: the same
// expectations on every platform, with paths in the platform's own form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/scan.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kSep[] = "\\";
constexpr int kNotADirectory = 267;  // ERROR_DIRECTORY
#else
constexpr char kSep[] = "/";
constexpr int kNotADirectory = 20;  // ENOTDIR
#endif

class Recorder final : public EventEmitter {
 public:
  bool emit(std::string_view name, const ProgressEvent& event) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.emplace_back(std::string(name), event);
    return true;
  }
  std::vector<std::pair<std::string, ProgressEvent>> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, ProgressEvent>> events_;
};

// A fresh directory below the system's temporary folder, removed afterwards.
class Tree {
 public:
  Tree() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("trovella-walks-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // The engine's text of the root, and of `rel` ('/'-separated) below it.
  [[nodiscard]] std::string text() const { return platform::to_text_lossy(root_.native()); }
  [[nodiscard]] std::string text(const std::string& rel) const {
    std::string out = text();
    std::size_t start = 0;
    while (start <= rel.size()) {
      const std::size_t cut = std::min(rel.find('/', start), rel.size());
      out += kSep + rel.substr(start, cut - start);
      start = cut + 1;
    }
    return out;
  }
  [[nodiscard]] fs::path path(const std::string& rel) const {
    return root_ / fs::path(platform::to_native(rel));
  }
  void file(const std::string& rel, std::size_t size) const {
    fs::create_directories(path(rel).parent_path());
    std::ofstream(path(rel), std::ios::binary) << std::string(size, 'x');
  }
  void dir(const std::string& rel) const { fs::create_directories(path(rel)); }

 private:
  fs::path root_;
};

TEST(Walks, ScanReportsPathsKindsProjectsAndSizes) {
  Tree t;
  t.file("node_modules/a/node_modules/f", 10);  // nested: only the outer one
  t.file("web/dist/app.js", 100);
  t.file("web/packages/ui/node_modules/x", 5);
  t.file("p/Node_Modules/build/f", 2);  // case differs: searched
  t.file("src/build", 1);               // a file named like a target
  t.file("目录/target/é", 7);
  t.dir("empty/.venv");
  auto emitter = std::make_shared<Recorder>();
  auto result = run_scan(emitter, t.text(), {});
  ASSERT_TRUE(result.ok()) << result.error();
  const ScanReport& r = result.value();

  struct Want {
    std::string rel, kind, project;
    std::uint64_t bytes;
  };
  const std::vector<Want> want = {
      {"web/dist", "dist", "web/dist", 100},
      {"node_modules", "node_modules", "node_modules", 10},
      {"目录/target", "target", "目录/target", 7},
      {"web/packages/ui/node_modules", "node_modules", "web/packages", 5},
      {"p/Node_Modules/build", "build", "p/Node_Modules", 2},
      {"empty/.venv", ".venv", "empty/.venv", 0},
  };
  ASSERT_EQ(r.dirs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.dirs[i].path, t.text(want[i].rel)) << i;
    EXPECT_EQ(r.dirs[i].kind, want[i].kind) << i;
    EXPECT_EQ(r.dirs[i].project, want[i].project) << i;
    EXPECT_EQ(r.dirs[i].bytes, want[i].bytes) << i;
    EXPECT_GT(r.dirs[i].newest, 1600000000) << i;  // a real time, in Unix seconds
  }
  EXPECT_EQ(r.total_bytes, 124u);
  std::set<std::uint64_t> dones;
  for (const auto& [name, e] : emitter->events()) {
    EXPECT_EQ(name, "scan-progress");
    if (e.phase == "size") dones.insert(e.done);
  }
  EXPECT_EQ(dones, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6}));

  // A root given with a separator at its end gives no doubled separator.
  auto trailing = run_scan(std::make_shared<Recorder>(), t.text() + kSep, {"dist"});
  ASSERT_TRUE(trailing.ok());
  ASSERT_EQ(trailing.value().dirs.size(), 1u);
  EXPECT_EQ(trailing.value().dirs[0].path, t.text("web/dist"));
  EXPECT_EQ(trailing.value().dirs[0].project, "web/dist");
}

TEST(Walks, RootThatIsNoDirectoryIsRejected) {
  Tree t;
  t.file("file", 3);
  for (const std::string& root : {t.text("missing"), t.text("file"), std::string()}) {
    auto emitter = std::make_shared<Recorder>();
    auto r = run_scan(emitter, root, {});
    ASSERT_FALSE(r.ok()) << root;
    EXPECT_EQ(r.error(), "目录不存在: " + root);
    EXPECT_TRUE(emitter->events().empty());
  }
}

TEST(Walks, DeleteJobOutcomesInRequestOrder) {
  Tree t;
  t.file("a/x", 100);
  t.file("a/sub/y", 20);
  t.file("b/c/f", 7);
  t.file("b/g", 3);
  t.file("file", 11);
  struct Step {
    std::string path;
    int error;  // 0: removed
    std::uint64_t freed_after;
  };
  const std::vector<Step> steps = {
      {t.text("a"), 0, 120},
      {t.text("a"), 2, 120},    // the same path twice: not found
      {t.text("b/c"), 0, 127},  // child before parent: both go
      {t.text("b"), 0, 130},
      {t.text("file"), kNotADirectory, 130},  // a regular file is left alone
  };
  std::vector<std::string> paths;
  for (const auto& s : steps) paths.push_back(s.path);
  auto emitter = std::make_shared<Recorder>();
  DeleteReport r = run_delete(emitter, paths);
  EXPECT_EQ(r.freed_bytes, 130u);
  EXPECT_EQ(r.ok, 3u);
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_EQ(r.failed[0].path, t.text("a"));
  EXPECT_EQ(r.failed[0].error, platform::error_text(2));
  EXPECT_EQ(r.failed[1].error, platform::error_text(kNotADirectory));
  const auto events = emitter->events();
  ASSERT_EQ(events.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(events[i].first, "delete-progress");
    EXPECT_EQ(events[i].second.done, i + 1);
    EXPECT_EQ(events[i].second.current, steps[i].path);
    EXPECT_EQ(events[i].second.bytes_so_far, steps[i].freed_after) << steps[i].path;
  }
  EXPECT_FALSE(fs::exists(t.path("a")));
  EXPECT_FALSE(fs::exists(t.path("b")));
  EXPECT_EQ(fs::file_size(t.path("file")), 11u);
}

TEST(Walks, ARootBoundCleanupStaysBeneathItsRoot) {
  Tree t;
  t.file("r/a/node_modules/f", 5);
  t.file("other/node_modules/f", 7);
  const std::string root = t.text("r");
  const std::string outside = "not inside the scanned folder " + root;
  DeleteReport r = run_delete(std::make_shared<Recorder>(),
                              {t.text("other/node_modules"), root + kSep + ".." + kSep + "other",
                               root, t.text("r/a/node_modules")},
                              root);
  EXPECT_EQ(r.ok, 1u);
  EXPECT_EQ(r.freed_bytes, 5u);
  ASSERT_EQ(r.failed.size(), 3u);
  for (const auto& f : r.failed) EXPECT_EQ(f.error, outside) << f.path;
  EXPECT_TRUE(fs::exists(t.path("other/node_modules/f")));
  EXPECT_FALSE(fs::exists(t.path("r/a/node_modules")));
}

// The scan's root_id names the folder it walked: a folder moved into the
// root's place later is refused, untouched; the scanned one, still there, is
// cleaned.
TEST(Walks, ACleanupWithTheScansRootIdActsOnlyOnThatFolder) {
  Tree t;
  t.file("r/node_modules/old", 4);
  t.file("live/node_modules/keep", 5);
  const std::string root = t.text("r");
  auto scanned = run_scan(std::make_shared<Recorder>(), root, {});
  ASSERT_TRUE(scanned.ok());
  const std::string id = scanned.value().root_id;
  ASSERT_EQ(scanned.value().dirs.size(), 1u);
  const std::string listed = scanned.value().dirs[0].path;

  fs::rename(t.path("r"), t.path("r-scanned"));
  fs::rename(t.path("live"), t.path("r"));
  DeleteReport refused = run_delete(std::make_shared<Recorder>(), {listed}, root, id);
  EXPECT_EQ(refused.ok, 0u);
  ASSERT_EQ(refused.failed.size(), 1u);
  EXPECT_EQ(refused.failed[0].error,
            "the scanned folder " + root + " has changed since the scan; scan again");
  EXPECT_TRUE(fs::exists(t.path("r/node_modules/keep")));

  // Back in its place, the scanned folder is cleaned.
  fs::rename(t.path("r"), t.path("live"));
  fs::rename(t.path("r-scanned"), t.path("r"));
  DeleteReport done = run_delete(std::make_shared<Recorder>(), {listed}, root, id);
  EXPECT_EQ(done.ok, 1u);
  EXPECT_EQ(done.freed_bytes, 4u);
  EXPECT_FALSE(fs::exists(t.path("r/node_modules")));
  EXPECT_TRUE(fs::exists(t.path("live/node_modules/keep")));
}

// A level that a deep walk closed is reopened by name and must be the
// directory it was: one renamed away and replaced meanwhile is refused.
TEST(Walks, ADirStackRefusesALevelSwappedWhileItWasClosed) {
  Tree t;
  t.dir("a/b/c/d");
  platform::DirStack dirs(*platform::open_dir(t.path(""), platform::Follow::kYes), 2);
  for (const char* name : {"a", "b", "c", "d"}) {
    const PathString native = platform::to_native(name);
    auto child = platform::open_subdir(**dirs.dir(dirs.depth() - 1), native);
    ASSERT_TRUE(child) << name;
    dirs.push(std::move(*child), native);
  }
  // Levels 1 and 2 (a, b) were closed to keep the window at 2.
  fs::rename(t.path("a"), t.path("a-moved"));
  t.dir("a");
  EXPECT_EQ(dirs.dir(1).error().kind(), platform::ErrorKind::kChanged);
  // Put back, it is the same directory again.
  fs::remove(t.path("a"));
  fs::rename(t.path("a-moved"), t.path("a"));
  const auto again = dirs.dir(1);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(*again, nullptr);
}

// Every reader lists its directory from the beginning, even where an
// earlier reader of the same open directory stopped half-way.
TEST(Walks, AReaderListsFromTheBeginning) {
  Tree t;
  for (int i = 0; i < 300; ++i) t.file("d/f" + std::to_string(i), 1);
  auto opened = platform::open_dir(t.path("d"), platform::Follow::kNo);
  ASSERT_TRUE(opened);
  const platform::Dir& d = *opened;
  auto count = [&](int stop_after) {
    platform::DirReader reader(d);
    platform::Entry e;
    int n = 0;
    while (n < stop_after && reader.next(e)) ++n;
    return n;
  };
  EXPECT_EQ(count(1 << 30), 300);
  EXPECT_EQ(count(1 << 30), 300);
  EXPECT_EQ(count(5), 5);
  EXPECT_EQ(count(1 << 30), 300);
}

}  // namespace
}  // namespace trovella::engine
