// What a cleanup really frees, on a tmpfs whose free space tells the truth:
// hard links into a store outside the folder, a sparse file, one file under
// two names, modification times; and which found folders hold files git
// tracks, on real repositories.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/remove.h"
#include "engine/scan.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::CaptureEmitter;
using testing::TempTree;

std::uint64_t allocated(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

void set_mtime(const std::string& path, std::int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::uint64_t free_bytes(const std::string& path) {
  struct statvfs v {};
  statvfs(path.c_str(), &v);
  return static_cast<std::uint64_t>(v.f_bfree) * v.f_frsize;
}

std::map<std::string, CleanableDir> by_kind(const ScanReport& r) {
  std::map<std::string, CleanableDir> out;
  for (const auto& d : r.dirs) out[d.kind] = d;
  return out;
}

TEST(DiskUsage, WhatACleanupFreesOnATmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempTree t;
  const std::string m = t.dir("mnt");
  testing::Mounts mounts;
  ASSERT_EQ(mounts.mount("tmpfs", m, "tmpfs", 0, "size=64m"), 0);
  auto file = [&](const std::string& rel, std::size_t size) {
    fs::create_directories(fs::path(m + "/" + rel).parent_path());
    std::ofstream(m + "/" + rel, std::ios::binary) << std::string(size, 'x');
    return m + "/" + rel;
  };
  // node_modules made of hard links into a package store outside it, as pnpm installs.
  const std::string a = file("store/a", 100000), b = file("store/b", 50000);
  fs::create_directories(m + "/r/web/node_modules");
  fs::create_hard_link(a, m + "/r/web/node_modules/a");
  fs::create_hard_link(b, m + "/r/web/node_modules/b");
  const std::string own = file("r/web/node_modules/own", 20000);
  // A target holding a 1 GiB sparse file.
  fs::create_directories(m + "/r/rs/target");
  {
    int fd = open((m + "/r/rs/target/big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(pwrite(fd, "x", 1, 1 << 30), 1);
    close(fd);
  }
  // A dist holding one 200 kB file under two names.
  const std::string one = file("r/js/dist/one", 200000);
  fs::create_directories(m + "/r/js/dist/sub");
  fs::create_hard_link(one, m + "/r/js/dist/sub/two");
  // Ages: the newest change may be a file deep down or the folder itself.
  for (const char* p : {"r/web/node_modules/a", "r/web/node_modules/b", "r/web/node_modules"})
    set_mtime(m + "/" + p, 1600000000);
  set_mtime(own, 1700000000);
  set_mtime(m + "/r/rs/target/big", 1500000000);
  set_mtime(m + "/r/rs/target", 1650000000);
  set_mtime(one, 1400000000);
  set_mtime(m + "/r/js/dist/sub", 1400000000);
  set_mtime(m + "/r/js/dist", 1400000000);

  auto scanned = run_scan(std::make_shared<CaptureEmitter>(), m + "/r", {});
  ASSERT_TRUE(scanned.ok());
  auto dirs = by_kind(scanned.value());
  ASSERT_EQ(dirs.size(), 3u);
  const std::uint64_t shared = allocated(a) + allocated(b);
  struct Want {
    const char* kind;
    std::uint64_t bytes, disk, shared;
    std::int64_t newest;
  };
  for (const Want& w : {
           Want{"node_modules", 170000, shared + allocated(own), shared, 1700000000},
           Want{"target", (1u << 30) + 1, allocated(m + "/r/rs/target/big"), 0, 1650000000},
           Want{"dist", 400000, allocated(one), 0, 1400000000},
       }) {
    const CleanableDir& d = dirs[w.kind];
    EXPECT_EQ(d.bytes, w.bytes) << w.kind;
    EXPECT_EQ(d.disk_bytes, w.disk) << w.kind;
    EXPECT_EQ(d.shared_bytes, w.shared) << w.kind;
    EXPECT_EQ(d.newest, w.newest) << w.kind;
  }
  EXPECT_LE(dirs["target"].disk_bytes, 8192u);

  // What the free space says after the cleanup: disk_bytes - shared_bytes,
  // within a page or two.
  std::uint64_t promised = 0;
  std::vector<std::string> paths;
  for (const auto& [kind, d] : dirs) {
    promised += d.disk_bytes - d.shared_bytes;
    paths.push_back(d.path);
  }
  const std::uint64_t before = free_bytes(m);
  DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), paths, m + "/r");
  ASSERT_EQ(r.ok, 3u);
  const std::uint64_t freed = free_bytes(m) - before;
  EXPECT_LE(freed > promised ? freed - promised : promised - freed, 8192u)
      << "freed " << freed << ", promised " << promised;
  EXPECT_TRUE(fs::exists(a));
}

// Sums of sizes stop at the largest value rather than wrap round: on a
// tmpfs (which takes files of 8 EiB, sparse) two such files and one of 2
// bytes are 2^64 bytes, which a wrapping sum shows as 0 B. Through the
// command line, whose JSON carries the figures as exact digits: the
// folder's bytes, the scan's total and progress, the cleanup's freed bytes
// and progress.
TEST(Sizes, SumsStopAtTheLargestValue) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempTree t;
  const std::string m = t.dir("mnt");
  testing::Mounts mounts;
  ASSERT_EQ(mounts.mount("tmpfs", m, "tmpfs", 0, "size=1m"), 0);
  constexpr std::uint64_t kHuge = INT64_MAX;  // the largest length a file may have
  auto file = [&](const std::string& rel, std::uint64_t length) {
    fs::create_directories(fs::path(m + "/" + rel).parent_path());
    std::ofstream(m + "/" + rel).flush();
    std::error_code ec;
    fs::resize_file(m + "/" + rel, length, ec);
    return !ec;
  };
  if (!file("r/a/node_modules/big1", kHuge)) GTEST_SKIP() << "no file of 8 EiB here";
  ASSERT_TRUE(file("r/a/node_modules/sub/big2", kHuge));
  ASSERT_TRUE(file("r/a/node_modules/small", 2));
  ASSERT_TRUE(file("r/b/target/big3", kHuge));
  const std::string max = std::to_string(UINT64_MAX);

  const testing::CliRun scan = testing::cli({"scan", "--events", m + "/r"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const auto report = nlohmann::json::parse(scan.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << scan.out;
  ASSERT_EQ(report["dirs"].size(), 2u);
  EXPECT_EQ(report["dirs"][0]["path"], m + "/r/a/node_modules");
  EXPECT_NE(scan.out.find("\"bytes\":" + max + ","), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("\"bytes\":" + std::to_string(kHuge) + ","), std::string::npos);
  EXPECT_NE(scan.out.find("\"total_bytes\":" + max + ","), std::string::npos) << scan.out;
  EXPECT_NE(scan.err.rfind("\"bytes_so_far\":" + max + "}"), std::string::npos) << scan.err;

  const testing::CliRun removed = testing::cli(
      {"delete", "--events", m + "/r/a/node_modules", m + "/r/b/target", "--root", m + "/r"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "{\"freed_bytes\":" + max + ",\"ok\":2,\"failed\":[]}\n");
  EXPECT_NE(removed.err.rfind("\"bytes_so_far\":" + max + "}"), std::string::npos);
  EXPECT_FALSE(fs::exists(m + "/r/a/node_modules"));
}

// git, run in `dir`, with an identity of its own.
void git(const std::string& dir, const std::string& args) {
  const std::string cmd =
      "git -C '" + dir +
      "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args +
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(Tracked, FilesThatGitTracksBelowEachFoundFolder) {
  TempTree t;
  const std::string a = t.dir("a");
  git(a, "init -q");
  t.file("a/src/main.js", 1);
  t.file("a/dist/index.js", 1);  // a committed bundle
  t.file("a/dist/lib/util.js", 1);
  t.file("a/node_modules/x/index.js", 1);  // ignored, never added
  std::ofstream(t.path("a/.gitignore")) << "node_modules/\n";
  t.file("a/pkg/coverage/report.txt", 1);  // staged only
  git(a, "add src dist .gitignore");
  git(a, "commit -q -m one");
  git(a, "add pkg/coverage/report.txt");
  // A build folder that is itself a clone: its own files, and a nested one.
  const std::string clone = t.dir("a/build");
  git(clone, "init -q");
  t.file("a/build/x", 1);
  t.file("a/build/sub/y", 1);
  t.file("a/build/sub/z", 1);
  git(clone, "add .");
  git(clone, "commit -q -m one");
  const std::string nested = t.dir("a/build/sub/vendor");
  git(nested, "init -q");
  t.file("a/build/sub/vendor/v", 1);
  git(nested, "add v");
  t.file("plain/target/f", 1);  // outside any repository
  t.file("broken/.git", 3);     // a .git file that points nowhere
  t.file("broken/out/f", 1);
  t.file("broken/cache/.cache/.git", 3);
  t.dir("bare");
  git(t.path("bare"), "init -q --bare b.git");
  t.file("bare/b.git/out/f", 1);  // inside a bare repository, which has no work tree

  auto scanned = run_scan(std::make_shared<CaptureEmitter>(), t.root(), {});
  ASSERT_TRUE(scanned.ok());
  std::map<std::string, std::uint64_t> tracked;
  for (const auto& d : scanned.value().dirs)
    tracked[d.path.substr(t.root().size() + 1)] = d.tracked;
  const std::map<std::string, std::uint64_t> want = {
      {"a/dist", 2},       {"a/node_modules", 0}, {"a/pkg/coverage", 1},      {"a/build", 4},
      {"plain/target", 0}, {"broken/out", 0},     {"broken/cache/.cache", 0}, {"bare/b.git/out", 0},
  };
  EXPECT_EQ(tracked, want);

  // The same repository scanned from inside it, through a link to it and with
  // a relative root: the repository lies above the root, and the counts hold.
  fs::create_directory_symlink(t.path("a"), t.path("link"));
  testing::CwdGuard cwd(t.path("link/pkg"));
  for (const std::string& root : {t.path("link/pkg"), std::string(".."), std::string("../")}) {
    auto inside = run_scan(std::make_shared<CaptureEmitter>(), root, {});
    ASSERT_TRUE(inside.ok());
    std::map<std::string, std::uint64_t> counts;
    for (const auto& d : inside.value().dirs) counts[d.kind] += d.tracked;
    EXPECT_EQ(counts.at("coverage"), 1u) << root;
    if (root != t.path("link/pkg")) {
      EXPECT_EQ(counts.at("dist"), 2u) << root;
    }
  }
}

}  // namespace
}  // namespace trovella::engine
