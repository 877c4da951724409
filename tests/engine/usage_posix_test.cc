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

// An ext4 file system of its own, loop-mounted from an image under
// /var/tmp (a disk's file system, whose directories and long symbolic links
// hold blocks, unlike a tmpfs's), gone at the end of the test.
class Ext4Image {
 public:
  Ext4Image() {
    char dir[] = "/var/tmp/trovella-ext4-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_.path = dir;
    const std::string image = dir_.path + "/fs.img";
    point_ = dir_.path + "/m";
    fs::create_directory(point_);
    // No journal: blocks freed are free at once, as statvfs then says.
    mounted_ = std::system(("truncate -s 96M '" + image + "' && mkfs.ext4 -q -F -b 4096 -O " +
                            "^has_journal '" + image + "' >/dev/null 2>&1")
                               .c_str()) == 0 &&
               mounts_.run("mount -o loop '" + image + "'", point_);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& point() const { return point_; }
  // Free bytes as df says them, every change written out first.
  [[nodiscard]] std::uint64_t free_bytes() const {
    const int fd = open(point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    syncfs(fd);
    close(fd);
    struct statvfs v {};
    statvfs(point_.c_str(), &v);
    return static_cast<std::uint64_t>(v.f_bfree) * v.f_frsize;
  }

 private:
  struct Removed {  // the folder of the image, removed once unmounted
    std::string path;
    ~Removed() {
      if (!path.empty()) fs::remove_all(path);
    }
  };
  Removed dir_;
  testing::Mounts mounts_;  // undone before dir_ goes
  std::string point_;
  bool mounted_ = false;
};

// du's figure for a tree, in bytes: each file once, directories included.
std::uint64_t du_bytes(const std::string& path) {
  const std::string command = "du -s -B1 '" + path + "'";
  FILE* p = popen(command.c_str(), "r");
  unsigned long long n = 0;
  if (!p || fscanf(p, "%llu", &n) != 1) n = 0;
  if (p) pclose(p);
  return n;
}

// What a cleanup promises (disk_bytes - shared_bytes) and what it says it
// freed (freed_disk_bytes, and the last event's disk_so_far) are both what
// the file system gives back, on a disk's file system, through the command
// line: a node_modules of hard links into a store outside it (pnpm's shape,
// with long symbolic links and a directory of many blocks), a target holding
// a binary and its hard link (Cargo's shape), and a dist whose removal stops
// at an immutable file, its part removed counted all the same.
TEST(DiskUsage, WhatComesBackOnAnExt4Image) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  Ext4Image image;
  if (!image.mounted()) GTEST_SKIP() << "cannot mount an ext4 image here";
  const std::string m = image.point();
  auto file = [&](const std::string& rel, std::size_t size) {
    fs::create_directories(fs::path(m + "/" + rel).parent_path());
    std::ofstream(m + "/" + rel, std::ios::binary) << std::string(size, 'x');
    return m + "/" + rel;
  };
  const std::string nm = m + "/r/web/node_modules";
  for (int i = 0; i < 40; ++i) {
    const std::string name = "pkg" + std::to_string(i);
    const std::string stored = file("store/" + name, 3000 + 1000 * i);
    fs::create_directories(nm + "/.pnpm/" + name + "@1.0.0/node_modules/" + name);
    fs::create_hard_link(stored,
                         nm + "/.pnpm/" + name + "@1.0.0/node_modules/" + name + "/index.js");
    // Longer than the 60 bytes ext4 keeps in the inode: a block of its own.
    fs::create_symlink(".pnpm/" + name + "@1.0.0/node_modules/" + name + "/and/a/longer/way/round",
                       nm + "/" + name);
  }
  for (int i = 0; i < 400; ++i) {
    file("r/web/node_modules/.cache/a-file-with-a-rather-long-name-" + std::to_string(i), 10);
  }
  file("r/web/node_modules/own.js", 123456);
  const std::string target = m + "/r/rs/target";
  const std::string app = file("r/rs/target/debug/app", 5 << 20);
  fs::create_directories(target + "/debug/deps");
  fs::create_hard_link(app, target + "/debug/deps/app-0123456789abcdef");
  const std::string dist = m + "/r/js/dist";
  for (int i = 0; i < 30; ++i) file("r/js/dist/chunk" + std::to_string(i) + ".js", 20000);
  const testing::Immutable locked(file("r/js/dist/locked.js", 9000));
  ASSERT_EQ(locked.error(), 0) << locked.error_text();

  const testing::CliRun scan = testing::cli({"scan", m + "/r"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const auto report = nlohmann::json::parse(scan.out);
  ASSERT_EQ(report["dirs"].size(), 3u) << scan.out;
  std::map<std::string, nlohmann::json> found;
  for (const auto& d : report["dirs"]) found[d["path"]] = d;
  for (const auto& [path, d] : found) EXPECT_EQ(d["disk_bytes"], du_bytes(path)) << path;
  EXPECT_GE(found[nm]["shared_bytes"].get<std::uint64_t>(), 40u * 4096);
  EXPECT_EQ(found[target]["shared_bytes"], 0u);

  // One cleanup per shape, each against the free space it changed.
  for (const std::string& path : {nm, target, dist}) {
    const std::uint64_t before = image.free_bytes();
    const testing::CliRun removed = testing::cli({"delete", "--events", "--root", m + "/r", path});
    const std::uint64_t freed = image.free_bytes() - before;
    const auto r = nlohmann::json::parse(removed.out);
    EXPECT_EQ(r["freed_disk_bytes"], freed) << path;
    const auto event = nlohmann::json::parse(removed.err.substr(0, removed.err.find('\n')));
    EXPECT_EQ(event["disk_so_far"], freed) << path;
    if (path == dist) {
      EXPECT_EQ(removed.status, 1) << removed.out;
      EXPECT_GT(freed, 0u);
    } else {
      EXPECT_EQ(removed.status, 0) << removed.out;
      EXPECT_EQ(freed, found[path]["disk_bytes"].get<std::uint64_t>() -
                           found[path]["shared_bytes"].get<std::uint64_t>())
          << path;
    }
  }
  EXPECT_TRUE(fs::exists(m + "/store/pkg0"));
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
  EXPECT_EQ(
      removed.out.rfind("{\"freed_bytes\":" + max + ",\"ok\":2,\"failed\":[],\"cancelled\":0,", 0),
      0u)
      << removed.out;
  EXPECT_NE(removed.err.rfind("\"bytes_so_far\":" + max + ","), std::string::npos);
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
