// The scan job on real trees: the built-in names, the root, deep trees, a
// comparison with GNU find, mount points.
#include "engine/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "engine/walk/identity.h"
#include "engine/walk/usage.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

using platform::dir_size;
using testing::CaptureEmitter;
using testing::path_set;
using testing::paths_of;
using testing::random_tree;
using testing::scan_ok;
using testing::TempTree;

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
  auto walked = platform::root_identity(*platform::open_dir(t.root(), platform::Follow::kYes));
  ASSERT_TRUE(walked);
  const std::string id = platform::text_of_root_id(*walked);
  EXPECT_EQ(to_json(r), R"({"dirs":[],"total_bytes":0,"total_count":0,"unreadable":0,"root_id":")" +
                            id + R"(","stopped":false,"not_entered":0})");
  EXPECT_TRUE(emitter->records().empty());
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
