#include "engine/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "engine/discovery.h"
#include "engine/measuring.h"
#include "engine/walk/identity.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

using testing::CaptureEmitter;
using testing::dir_size;
using testing::TempTree;

std::vector<std::string> paths_of(const ScanReport& r) {
  std::vector<std::string> out;
  for (const auto& d : r.dirs) out.push_back(d.path);
  return out;
}

std::set<std::string> path_set(const ScanReport& r) {
  auto v = paths_of(r);
  return {v.begin(), v.end()};
}

ScanReport scan_ok(const std::string& root, std::vector<std::string> targets = {},
                   std::shared_ptr<CaptureEmitter> emitter = nullptr) {
  if (!emitter) emitter = std::make_shared<CaptureEmitter>();
  auto result = run_scan(emitter, root, std::move(targets));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? result.value() : ScanReport{};
}

TEST(DefaultTargets, TheTwentyOneNamesInOrder) {
  std::vector<std::string> expected = {
      "node_modules", "target",      "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache",
      "dist",         "build",       ".next",       ".nuxt",         ".turbo",      ".parcel-cache",
      ".vite",        ".svelte-kit", "out",         ".gradle",       ".venv",       "venv",
      ".cache",       "coverage",    ".angular"};
  EXPECT_EQ(default_targets(), expected);
}

TEST(RunScan, RootThatIsNotADirectoryIsRejected) {
  TempTree t;
  t.file("file", 3);
  t.link("dangling", t.path("nothing"));
  for (std::string root :
       {t.path("missing"), t.path("file"), t.path("dangling"), std::string(), t.root() + '\0'}) {
    auto emitter = std::make_shared<CaptureEmitter>();
    auto r = run_scan(emitter, root, {});
    ASSERT_FALSE(r.ok()) << root;
    EXPECT_EQ(r.error(), "目录不存在: " + root);
    EXPECT_TRUE(emitter->records().empty());
  }
}

TEST(RunScan, RootThroughALinkIsScanned) {
  TempTree t;
  t.file("real/node_modules/x", 7);
  t.link("alias", t.path("real"));
  auto r = scan_ok(t.path("alias"));
  ASSERT_EQ(r.dirs.size(), 1u);
  EXPECT_EQ(r.dirs[0].path, t.path("alias/node_modules"));
  EXPECT_EQ(r.dirs[0].bytes, 7u);
}

TEST(RunScan, FindsNothingInAnEmptyTree) {
  TempTree t;
  t.dir("src/lib");
  t.file("build", 10);  // a file named like a target is not a match
  auto emitter = std::make_shared<CaptureEmitter>();
  auto r = scan_ok(t.root(), {}, emitter);
  // The root named by the identity of the folder walked.
  auto walked = platform::dir_id(*platform::open_dir(t.root(), platform::Follow::kYes));
  ASSERT_TRUE(walked);
  const std::string id = platform::text_of_dir_id(*walked);
  EXPECT_EQ(to_json(r), R"({"dirs":[],"total_bytes":0,"total_count":0,"unreadable":0,"root_id":")" +
                            id + R"(","stopped":false,"not_entered":0})");
  EXPECT_TRUE(emitter->records().empty());
}

TEST(Discovery, MatchingRules) {
  TempTree t;
  t.file("node_modules/a/node_modules/b/f", 5);  // nested: only the outer one
  t.file("Node_Modules/build/f", 2);             // case differs: searched, inner build found
  t.file("BUILD/x", 1);
  t.dir("web/.git/objects/ab");
  t.file("web/dist/app.js", 100);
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
  auto r = scan_ok(t.root(), {"dist", "dist"});
  EXPECT_EQ(path_set(r), (std::set<std::string>{t.path("a/dist"), t.path("b/dist")}));
  EXPECT_EQ(r.total_count, 2u);
}

TEST(Discovery, DerivedFieldsForRootSpellings) {
  TempTree t;
  t.dir("svc/target");
  t.dir("node_modules");
  t.dir("web/packages/ui/node_modules");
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
  std::set<std::string> currents;
  for (const auto& e : emitter->events("size")) currents.insert(e.current);
  EXPECT_TRUE(currents.count(want));
  EXPECT_NE(to_json(r).find("bad\xEF\xBF\xBDname"), std::string::npos);
}

// Reference walk with readdir (the same listing order as the engine's
// getdents): the expected found list and "discover" events.
struct Expected {
  std::vector<std::string> found;
  std::vector<std::pair<std::string, std::uint64_t>> events;  // current, found
};

void reference_walk(const std::string& dir, const std::set<std::string>& names, Expected& out,
                    std::uint64_t& visited) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n, e->d_type);
  }
  closedir(d);
  for (const auto& [n, type] : entries) {
    if (type != DT_DIR) continue;
    std::string p = dir + "/" + n;
    if (names.count(n)) {
      out.found.push_back(p);
      continue;
    }
    if (++visited % 48 == 0) out.events.emplace_back(p, out.found.size());
    reference_walk(p, names, out, visited);
  }
}

void random_tree(const TempTree& t, unsigned seed, int dirs) {
  std::mt19937 rng(seed);
  std::vector<std::string> made = {""};
  const char* kinds[] = {"node_modules", "target", "dist", "__pycache__", "venv", "build"};
  for (int i = 0; i < dirs; ++i) {
    std::string parent = made[rng() % made.size()];
    std::string name = (rng() % 5 == 0) ? kinds[rng() % 6] : "d" + std::to_string(i);
    std::string rel = parent.empty() ? name : parent + "/" + name;
    t.dir(rel);
    made.push_back(rel);
    if (rng() % 2) t.file(rel + "/f" + std::to_string(i), rng() % 5000);
    if (rng() % 3 == 0) t.file(rel + "/g", 1000);  // equal sizes, for ordering
  }
}

TEST(Discovery, EventCadenceOrderAndStableSortMatchAReferenceWalk) {
  for (unsigned seed : {1u, 2u, 3u}) {
    TempTree t;
    random_tree(t, seed, 400);
    Expected want;
    std::uint64_t visited = 0;
    auto names = default_targets();
    reference_walk(t.root(), {names.begin(), names.end()}, want, visited);

    auto emitter = std::make_shared<CaptureEmitter>();
    std::vector<std::string> found;
    std::uint64_t got_visited = 0;
    discover_dirs(*emitter, t.root(), names, found, got_visited);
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
    ASSERT_EQ(events.size(), n / 48u) << n;
    if (!events.empty()) {
      std::string at48;
      for (int i = 1; i <= 48; ++i) at48 += "/c" + std::to_string(i);
      EXPECT_EQ(events[0].current, t.root() + at48);
      EXPECT_EQ(events[0].found, 0u);
    }
  }
}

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

// The size rule: links below the start (to folders, to files, dangling)
// neither entered nor counted, a FIFO nothing, a file with two names inside
// counted twice; at the start a link to a folder is followed, a file is its
// own length, and a link to a file, a dangling link or nothing at all is 0.
TEST(DirSize, StartRulesAndLinksBelowTheStart) {
  TempTree t;
  t.file("outside/huge", 100000);
  t.file("d/a", 10);
  t.file("d/sub/b", 20);
  t.file("d/empty", 0);
  t.dir("d/emptydir/x");
  t.link("d/to_dir", t.path("outside"));
  t.link("d/to_file", t.path("outside/huge"));
  t.link("d/dangling", t.path("nope"));
  mkfifo(t.path("d/fifo").c_str(), 0644);
  ASSERT_EQ(link(t.path("d/a").c_str(), t.path("d/sub/hard").c_str()), 0);  // counted twice
  t.link("link_to_d", t.path("d"));
  t.link("link_to_file", t.path("d/a"));
  t.link("dangling", t.path("nope"));

  struct Case {
    std::string path;
    std::uint64_t bytes;
  } cases[] = {
      {t.path("d"), 40},      {t.path("d/"), 40},          {t.path("link_to_d"), 40},
      {t.path("d/a"), 10},    {t.path("link_to_file"), 0}, {t.path("dangling"), 0},
      {t.path("missing"), 0}, {t.path("d/emptydir"), 0},   {t.path("d/fifo"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dir_size(c.path), c.bytes) << c.path;
}

TEST(DirSize, UnreadableDirectoriesAreSkipped) {
  TempTree t;
  chmod(t.root().c_str(), 0755);
  t.file("proj/node_modules/a", 10);
  t.file("proj/node_modules/locked/b", 20);
  t.file("proj/target/c", 30);
  t.file("hidden/dist/d", 40);
  chmod(t.path("proj/node_modules/locked").c_str(), 0);
  chmod(t.path("proj/target").c_str(), 0);
  chmod(t.path("hidden").c_str(), 0);
  // Root reads everything, so the scan runs as an unprivileged user.
  std::string root = t.root();
  int status = testing::run_as_nobody([&] {
    auto r = run_scan(std::make_shared<CaptureEmitter>(), root, {});
    if (!r.ok()) return false;
    std::map<std::string, std::uint64_t> got;
    for (const auto& d : r.value().dirs) got[d.path] = d.bytes;
    // A found folder that cannot be read is no 0 B folder: it is left out,
    // and counted with the locked folder below node_modules and "hidden".
    std::map<std::string, std::uint64_t> want = {{root + "/proj/node_modules", 10}};
    return got == want && r.value().unreadable == 3 && r.value().total_count == 1;
  });
  EXPECT_EQ(status, 0);
}

// Makes `levels` nested directories named `name` below `base` with mkdirat,
// so the chain can outgrow PATH_MAX; returns the deepest directory's fd.
int make_chain(const std::string& base, const std::string& name, int levels) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; ++i) {
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  return fd;
}

TEST(Scan, TreeDeeperThanPathMaxAndTheDescriptorLimit) {
  TempTree t;
  const int levels = 1500;  // 1500 * 4 bytes > PATH_MAX, and > 1024 descriptors
  int fd = make_chain(t.root(), "abc", levels);
  ASSERT_GE(fd, 0);
  mkdirat(fd, "target", 0755);
  int target = openat(fd, "target", O_RDONLY | O_DIRECTORY);
  int deeper = make_chain("/proc/self/fd/" + std::to_string(target), "x", 3);
  int f = openat(deeper, "file", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(f, "12345", 5), 5);
  close(f);
  close(deeper);
  close(target);
  close(fd);

  auto r = scan_ok(t.root());
  ASSERT_EQ(r.dirs.size(), 1u);
  EXPECT_GT(r.dirs[0].path.size(), 4096u);
  EXPECT_EQ(r.dirs[0].bytes, 5u);
  EXPECT_EQ(r.dirs[0].project, "abc/abc");
  // std::filesystem cannot remove a tree this deep; GNU rm can.
  EXPECT_EQ(std::system(("rm -rf '" + t.root() + "/abc'").c_str()), 0);
}

// GNU find as an outside oracle: the set of found directories and each size.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Scan, AgreesWithGnuFind) {
  TempTree t;
  random_tree(t, 42, 1500);
  t.link("d1/node_modules_link", t.root());
  auto r = scan_ok(t.root());

  std::string expr;
  for (const auto& n : default_targets())
    expr += (expr.empty() ? "" : " -o ") + ("-name '" + n + "'");
  std::string listing =
      run("find '" + t.root() + "' -mindepth 1 -type d \\( " + expr + " \\) -prune -print");
  std::set<std::string> want;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    want.insert(listing.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_GT(want.size(), 50u);
  EXPECT_EQ(path_set(r), want);
  for (const auto& d : r.dirs) {
    std::string sizes = run("find '" + d.path + "' -type f -printf '%s\\n'");
    std::uint64_t sum = 0;
    for (std::size_t p = 0; p < sizes.size();) {
      std::size_t nl = sizes.find('\n', p);
      sum += std::stoull(sizes.substr(p, nl - p));
      p = nl + 1;
    }
    EXPECT_EQ(d.bytes, sum) << d.path;
  }
}

}  // namespace
}  // namespace trovella::engine

namespace trovella::engine {
namespace {

// A mount point below the start is treated like a link: not entered, not
// counted, not reported. Needs root for mount(2), which CI has.
TEST(Scan, MountPointsAreNeitherEnteredNorCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempTree t;
  t.file("proj/node_modules/a", 10);
  t.dir("proj/node_modules/mnt");
  t.dir("proj/other");
  t.dir("proj/dist");
  t.file("elsewhere/build/z", 11);
  t.dir("proj/bound");
  t.dir("proj/node_modules/bound");
  testing::Mounts mounts;
  for (const char* at : {"proj/node_modules/mnt", "proj/other", "proj/dist"})
    ASSERT_TRUE(mounts.run("mount -t tmpfs none", t.path(at))) << at;
  // Bind mounts of a directory on the same device show no device change.
  for (const char* at : {"proj/bound", "proj/node_modules/bound"})
    ASSERT_TRUE(mounts.run("mount --bind '" + t.path("elsewhere") + "'", t.path(at))) << at;
  t.file("proj/node_modules/mnt/big", 5000);
  t.file("proj/other/target/x", 7);
  t.file("proj/dist/y", 9);
  auto r = scan_ok(t.root());
  std::map<std::string, std::uint64_t> got;
  for (const auto& d : r.dirs) got[d.path] = d.bytes;
  EXPECT_EQ(got, (std::map<std::string, std::uint64_t>{{t.path("proj/node_modules"), 10},
                                                       {t.path("elsewhere/build"), 11}}));
  // The start of a measurement may itself be a mount point.
  EXPECT_EQ(dir_size(t.path("proj/other")), 7u);
}

}  // namespace
}  // namespace trovella::engine
