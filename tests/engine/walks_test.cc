// Scan and cleanup on real trees made with std::filesystem: the same
// expectations on every platform, with paths in the platform's own form.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "engine/walk/dir_stack.h"
#include "tree.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

using platform::PathString;
using testing::capture;
using testing::os_codes;
using testing::TempTree;

constexpr char kSep = TempTree::kSep;

TEST(Walks, ScanReportsPathsKindsProjectsAndSizes) {
  TempTree t;
  t.file("node_modules/a/node_modules/f", 10);  // nested: only the outer one
  t.file("web/dist/app.js", 100);
  t.file("web/packages/ui/node_modules/x", 5);
  t.file("p/Node_Modules/build/f", 2);  // case differs: searched
  t.file("src/build", 1);               // a file named like a target
  t.file("目录/target/é", 7);
  t.dir("empty/.venv");
  auto emitter = capture();
  auto result = run_scan(emitter, t.root(), {});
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
    EXPECT_EQ(r.dirs[i].path, t.path(want[i].rel)) << i;
    EXPECT_EQ(r.dirs[i].kind, want[i].kind) << i;
    EXPECT_EQ(r.dirs[i].project, want[i].project) << i;
    EXPECT_EQ(r.dirs[i].bytes, want[i].bytes) << i;
    EXPECT_GT(r.dirs[i].newest, 1600000000) << i;  // a real time, in Unix seconds
  }
  EXPECT_EQ(r.total_bytes, 124u);
  std::set<std::uint64_t> dones;
  for (const auto& [name, e] : emitter->records()) {
    EXPECT_EQ(name, "scan-progress");
    if (e.phase == "size") dones.insert(e.done);
  }
  EXPECT_EQ(dones, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6}));

  // A root given with a separator at its end gives no doubled separator.
  auto trailing = run_scan(capture(), t.root() + kSep, {"dist"});
  ASSERT_TRUE(trailing.ok());
  ASSERT_EQ(trailing.value().dirs.size(), 1u);
  EXPECT_EQ(trailing.value().dirs[0].path, t.path("web/dist"));
  EXPECT_EQ(trailing.value().dirs[0].project, "web/dist");
}

TEST(Walks, RootThatIsNoDirectoryIsRejected) {
  TempTree t;
  t.file("file", 3);
  for (const std::string& root : {t.path("missing"), t.path("file"), std::string()}) {
    auto emitter = capture();
    auto r = run_scan(emitter, root, {});
    ASSERT_FALSE(r.ok()) << root;
    EXPECT_EQ(r.error(), "目录不存在: " + root);
    ASSERT_TRUE(r.cause()) << root;
    EXPECT_EQ(r.cause()->code, "root_missing");
    EXPECT_EQ(r.cause()->path, root);
    EXPECT_TRUE(emitter->records().empty());
  }
}

// The delete job takes each path in request order, one event after each;
// what one path cannot do stops that path only.
TEST(Walks, DeleteJobOutcomesInRequestOrder) {
  TempTree t;
  t.file("a/x", 100);
  t.file("a/sub/y", 20);
  t.file("b/c/f", 7);
  t.file("b/g", 3);
  t.file("d/e/f", 5);
  t.file("d/h", 4);
  t.file("file", 11);
  t.file("keep/k", 2);
  t.file("rel/r", 6);
  t.file("out/o", 13);
  const testing::OsCodes& codes = os_codes();
  struct Step {
    std::string path;
    std::string error;  // empty: removed
    std::uint64_t freed_after;
  };
  std::vector<Step> steps = {
      {t.path("a"), "", 120},
      {t.path("a"), platform::error_text(codes.not_found), 120},    // the same path twice
      {t.path("b/c"), "", 127},                                     // child before parent: both go
      {t.path("b"), "", 130},                                       // measured without the child
      {t.path("d"), "", 139},                                       // parent before child
      {t.path("d/e"), platform::error_text(codes.not_found), 139},  // ... then the child is gone
      {t.path("missing"), platform::error_text(codes.not_found), 139},
      {t.path("file"), platform::error_text(codes.not_directory), 139},  // a file is left alone
      {t.path("keep") + '\0' + "x", codes.nul_text, 139},
      {"", platform::error_text(codes.empty), 139},
      {"rel", "", 145},  // relative to the current directory
  };
  if (testing::links_possible()) {
    t.link("ldir", t.native("out").string());
    t.link("ldir2", t.native("out").string());
    steps.push_back({t.path("ldir"), "", 145});  // only the link goes, freeing nothing
    steps.push_back(
        {t.path("ldir2") + kSep, "", 145});  // a separator at the end does not follow it
  }
  std::vector<std::string> paths;
  for (const auto& s : steps) paths.push_back(s.path);
  auto emitter = capture();
  DeleteReport r;
  {
    testing::CwdGuard cwd(t.native());
    r = run_delete(emitter, paths);
  }

  std::vector<DeleteFailure> failed;
  for (const auto& s : steps)
    if (!s.error.empty()) failed.push_back({s.path, s.error});
  EXPECT_EQ(r.freed_bytes, 145u);
  EXPECT_EQ(r.ok, steps.size() - failed.size());
  ASSERT_EQ(r.failed.size(), failed.size());
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(r.failed[i].path, failed[i].path) << i;
    EXPECT_EQ(r.failed[i].error, failed[i].error) << failed[i].path;
  }
  const auto records = emitter->records();
  ASSERT_EQ(records.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& e = records[i].event;
    EXPECT_EQ(records[i].name, "delete-progress");
    EXPECT_EQ(e.phase, "delete");
    EXPECT_EQ(e.done, i + 1);
    EXPECT_EQ(e.total, steps.size());
    EXPECT_EQ(e.found, steps.size());
    EXPECT_EQ(e.current, steps[i].path);
    EXPECT_EQ(e.bytes_so_far, steps[i].freed_after) << steps[i].path;
  }
  EXPECT_EQ(records.back().event.bytes_so_far, r.freed_bytes);
  for (const char* gone : {"a", "b", "d", "rel", "ldir", "ldir2"})
    EXPECT_FALSE(t.exists(gone)) << gone;
  EXPECT_EQ(testing::read(t.path("file")), std::string(11, 'x'));
  EXPECT_EQ(testing::read(t.path("out/o")), std::string(13, 'x'));
  EXPECT_EQ(testing::read(t.path("keep/k")), "xx");
}

// A repository's own folder is never a name to look for, however the scan
// is asked (the page's settings and the command line refuse it first):
// nothing is read, and the refusal says why.
TEST(Walks, ARepositorysFolderIsNoNameToLookFor) {
  TempTree t;
  t.dir("p/.git/objects");
  t.dir("p/node_modules");
  for (const char* name : {".git", ".hg", ".svn"}) {
    auto events = capture();
    const auto result = run_scan(events, t.root(), {"node_modules", name});
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), std::string("cannot look for ") + name +
                                  ": a name may not be .git, .hg or .svn: a repository's history "
                                  "cannot be rebuilt");
    EXPECT_TRUE(events->records().empty()) << name;
  }
  EXPECT_TRUE(t.exists("p/.git/objects"));
}

// Every reader lists its directory from the beginning, even where an
// earlier reader of the same open directory stopped half-way.
TEST(Walks, AReaderListsFromTheBeginning) {
  TempTree t;
  for (int i = 0; i < 300; ++i) t.file("d/f" + std::to_string(i), 1);
  auto opened = platform::open_dir(t.native("d"), platform::Follow::kNo);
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
