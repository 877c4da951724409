// What a cleanup really frees, on a tmpfs whose free space tells the truth:
// hard links into a store outside the folder, a sparse file, one file under
// two names, modification times; and the size rule of the measuring walk
// (links, unreadable folders).
#include "engine/walk/usage.h"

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
using platform::dir_size;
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

  // Dating an entry changes its status now, which counts as a change too
  // (old times read back only on an aged tree: activity_posix_test.cc).
  const std::int64_t dated = static_cast<std::int64_t>(time(nullptr));
  auto scanned = run_scan(std::make_shared<CaptureEmitter>(), m + "/r", {});
  ASSERT_TRUE(scanned.ok());
  auto dirs = by_kind(scanned.value());
  ASSERT_EQ(dirs.size(), 3u);
  const std::uint64_t shared = allocated(a) + allocated(b);
  struct Want {
    const char* kind;
    std::uint64_t bytes, disk, shared;
  };
  for (const Want& w : {
           Want{"node_modules", 170000, shared + allocated(own), shared},
           Want{"target", (1u << 30) + 1, allocated(m + "/r/rs/target/big"), 0},
           Want{"dist", 400000, allocated(one), 0},
       }) {
    const CleanableDir& d = dirs[w.kind];
    EXPECT_EQ(d.bytes, w.bytes) << w.kind;
    EXPECT_EQ(d.disk_bytes, w.disk) << w.kind;
    EXPECT_EQ(d.shared_bytes, w.shared) << w.kind;
    EXPECT_GE(d.newest, dated - 1) << w.kind;
    EXPECT_LE(d.newest, dated + 60) << w.kind;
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
  EXPECT_EQ(removed.out, "{\"freed_bytes\":" + max + ",\"ok\":2,\"failed\":[],\"cancelled\":0}\n");
  EXPECT_NE(removed.err.rfind("\"bytes_so_far\":" + max + "}"), std::string::npos);
  EXPECT_FALSE(fs::exists(m + "/r/a/node_modules"));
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

}  // namespace
}  // namespace trovella::engine
