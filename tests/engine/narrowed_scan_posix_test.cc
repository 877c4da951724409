// A scan that the system narrows (a sandbox refusing calls, few
// descriptors, many cores) gives the full report or fails clearly, never a
// short report as a success; what it cannot read is said. The command line
// runs under the trovella-narrow launcher, as a sandbox would run it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/platform/fs.h"
#include "engine/scan.h"
#include "engine/walk/budget.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::CaptureEmitter;
using testing::chain;
using testing::Mounts;
using testing::put;
using testing::TempTree;

// The command line with `args`, narrowed by the launcher's `narrow` options
// (none: the command line as it is, the reference).
testing::CliRun narrowed(const std::vector<std::string>& narrow,
                         const std::vector<std::string>& args) {
  return testing::cli(args, narrow);
}

// A report with its root_id cut to the folder's device and inode: what the
// id holds beyond them (the birth time, from statx alone) depends on the
// calls the system allows, and a cleanup checks only what the id holds.
std::string root_id_cut(std::string report) {
  const std::string key = "\"root_id\":\"";
  const std::size_t at = report.find(key);
  if (at == std::string::npos) return report;
  const std::size_t start = at + key.size();
  const std::size_t end = report.find('"', start);
  const std::size_t first = report.find(':', start);
  const std::size_t second = first < end ? report.find(':', first + 1) : end;
  if (second < end) report.erase(second, end - second);
  return report;
}

// A tree with what each fallback has to get right: links, a deep chain,
// many found folders, a deep found folder, and (as root) a tmpfs and a bind
// mount below a found folder and a bind mount beside them.
struct Fixture {
  TempTree t;
  Mounts mounts;
  std::string r = t.path("r");
  Fixture() {
    t.file("r/a/node_modules/x/f", 10);
    t.file("r/a/src/build/f", 20);
    t.file("r/b/c/target/d/f", 30);
    t.file("r/b/c/venv/f", 40);
    t.file("outside/node_modules/f", 50);
    t.link("r/l", t.path("outside"));
    t.link("r/a/node_modules/out", t.path("outside"));
    put(chain(r + "/deep", "d", 60) + "/dist/f", "1");
    put(chain(r + "/p/target", "d", 150) + "/f", "123");
    // Found folders with some breadth, so that the measuring walks overlap
    // and each holds several directories open.
    for (int i = 0; i < 40; ++i) {
      const std::string p = "r/many/p" + std::to_string(i);
      for (char a = 'a'; a < 'i'; ++a) {
        for (int b = 0; b < 6; ++b) {
          t.file(p + "/node_modules/" + a + "/" + std::to_string(b) + "/x/f", 2);
        }
      }
      t.file(p + "/node_modules/m" + std::to_string(i % 3) + "/f", 100 + i);
      t.file(p + "/src/s1/s2/f", 1);
    }
    if (geteuid() == 0) {
      t.dir("r/m/node_modules/mnt");
      t.dir("r/m/node_modules/bound");
      t.dir("r/m/bound");
      mounts.run("mount -t tmpfs none", t.path("r/m/node_modules/mnt"));
      mounts.run("mount --bind '" + t.path("outside") + "'", t.path("r/m/node_modules/bound"));
      mounts.run("mount --bind '" + t.path("outside") + "'", t.path("r/m/bound"));
      t.file("r/m/node_modules/mnt/big", 5000);
      t.file("r/m/node_modules/f", 7);
      // Another disk between the root and a found folder: not entered, said.
      t.dir("r/disk");
      mounts.run("mount -t tmpfs none", t.path("r/disk"));
      t.file("r/disk/node_modules/f", 9);
    }
  }
};

TEST(NarrowedScan, RefusedCallsGiveTheFullReportOrAClearError) {
  Fixture f;
  const testing::CliRun plain = narrowed({}, {"scan", f.r});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto report = nlohmann::json::parse(plain.out);
  ASSERT_EQ(report["total_count"], geteuid() == 0 ? 47 : 46);
  // Mount points inside a found folder are not entered, and said.
  EXPECT_EQ(report["unreadable"], geteuid() == 0 ? 2 : 0);

  struct Case {
    std::vector<std::string> refuse;  // launcher options
    bool full;                        // a fallback exists: the same report
  };
  std::vector<Case> cases;
  for (int e : {EPERM, ENOSYS, EACCES, ENOENT, EIO, EINVAL, ELOOP})
    cases.push_back({{"--refuse", "statx", std::to_string(e)}, true});
  for (int e : {EPERM, ENOSYS, E2BIG, EACCES, ENOENT, EOPNOTSUPP, EIO, ELOOP, EXDEV, EAGAIN})
    cases.push_back({{"--refuse", "openat2", std::to_string(e)}, true});
  // Both shortcuts at once: plain openat and fstatat, mounts told by mount ids.
  cases.push_back(
      {{"--refuse", "statx", std::to_string(EIO), "--refuse", "openat2", std::to_string(EXDEV)},
       true});
  for (int e : {EPERM, ENOSYS, EACCES, EIO, ENOENT, EINVAL})
    cases.push_back({{"--refuse", "getdents64", std::to_string(e)}, false});

  for (const Case& c : cases) {
    std::string what;
    for (const auto& s : c.refuse) what += s + " ";
    const testing::CliRun got = narrowed(c.refuse, {"scan", f.r});
    if (c.full) {
      EXPECT_EQ(got.status, 0) << what << got.err;
      EXPECT_TRUE(root_id_cut(got.out) == root_id_cut(plain.out))
          << what << "gave another report: " << got.out.substr(0, 300);
    } else {
      EXPECT_EQ(got.status, 1) << what << got.out;
      EXPECT_EQ(got.out, "") << what;
      EXPECT_EQ(got.err.rfind("the folder " + f.r + " cannot be read: ", 0), 0u) << what << got.err;
    }
  }

  // Removal shares the open and stat paths: it works with either shortcut
  // refused too, and still never through the link.
  for (const char* call : {"statx", "openat2"}) {
    f.t.file("r/b/c/target/d/f", 30);
    const testing::CliRun removed =
        narrowed({"--refuse", call, std::to_string(EPERM)},
                 {"delete", "--root", f.r, f.r + "/b/c/target", f.r + "/l/node_modules"});
    EXPECT_EQ(removed.status, 1) << call;
    EXPECT_EQ(removed.out.rfind("{\"freed_bytes\":30,\"ok\":1,", 0), 0u) << call << removed.out;
    EXPECT_FALSE(fs::exists(f.r + "/b/c/target")) << call;
    EXPECT_TRUE(fs::exists(f.t.path("outside/node_modules/f"))) << call;
  }
}

// Without /proc and with statx refused (a chroot on an old kernel, a
// sandbox), a bind mount of the same file system is told by the mount ids
// name_to_handle_at gives. Where that is refused too, nothing can tell it
// from a plain directory: the scan enters nothing it cannot check and says
// so, and a cleanup refuses every path, untouched.
#if defined(__SANITIZE_ADDRESS__)
// A sanitizer build's runtime reads its options and runs its leak check
// through /proc: without it, a run that did all its work still ends with
// the runtime's own error status, which says nothing of the program.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(NarrowedScan, WithoutProcOrStatxMountsAreToldOrNothingIsEntered) {
  if (geteuid() != 0) GTEST_SKIP() << "covering /proc and mounting need root";
  Fixture f;
  const testing::CliRun plain = narrowed({}, {"scan", f.r});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(nlohmann::json::parse(plain.out)["not_entered"], 2) << "r/m/bound and r/disk";
  const std::string outside = f.t.path("outside/node_modules/f");
  const std::string found = f.r + "/m/node_modules";
  for (const char* e : {"38", "1"}) {  // ENOSYS, EPERM
    const std::vector<std::string> no_proc = {"--no-proc", "--refuse", "statx", e,
                                              "--refuse",  "openat2",  e};
    const testing::CliRun told = narrowed(no_proc, {"scan", f.r});
    if (!kSanitized) {
      EXPECT_EQ(told.status, 0) << e << told.err;
    }
    EXPECT_TRUE(root_id_cut(told.out) == root_id_cut(plain.out))
        << e << " gave another report: " << told.out.substr(0, 300);

    std::vector<std::string> blind = no_proc;
    for (const char* s : {"--refuse", "name_to_handle_at", e}) blind.push_back(s);
    const testing::CliRun scan = narrowed(blind, {"scan", f.r});
    if (!kSanitized) {
      ASSERT_EQ(scan.status, 0) << e << scan.err;
    }
    const auto report = nlohmann::json::parse(scan.out);
    EXPECT_EQ(report["dirs"].size(), 0u) << e << " measured what it could not check";
    EXPECT_GT(report["unreadable"], 0) << e;
    for (const bool with_root : {true, false}) {
      std::vector<std::string> args = {"delete"};
      if (with_root) args.insert(args.end(), {"--root", f.r});
      args.insert(args.end(), {found, f.r + "/b/c/target"});
      const testing::CliRun removed = narrowed(blind, args);
      EXPECT_EQ(removed.status, 1) << e;
      const auto got = nlohmann::json::parse(removed.out);
      EXPECT_EQ(got["ok"], 0) << e << removed.out;
      ASSERT_EQ(got["failed"].size(), 2u) << e;
      for (const auto& failure : got["failed"]) {
        EXPECT_EQ(failure["error"], platform::Error::of(platform::ErrorKind::kUnchecked).text());
      }
      EXPECT_TRUE(fs::exists(found + "/f")) << e << " touched a path it refused";
      EXPECT_TRUE(fs::exists(f.r + "/b/c/target/d/f")) << e;
      EXPECT_TRUE(fs::exists(outside)) << e << " removed data outside the tree";
    }
  }
  // Told by the ids, a cleanup removes the folder around the bind mount and
  // never what is mounted there.
  const testing::CliRun removed =
      narrowed({"--no-proc", "--refuse", "statx", "38", "--refuse", "openat2", "38"},
               {"delete", "--root", f.r, found});
  EXPECT_EQ(removed.status, 1) << removed.out;
  EXPECT_FALSE(fs::exists(found + "/f"));
  EXPECT_TRUE(fs::exists(outside)) << "removed data outside the tree";
}

// Too few descriptors free: below the least a scan or a cleanup works with,
// it fails at once with the count; just above it, a scan waits for its own
// walks' descriptors and gives the full report; never an endless wait.
TEST(NarrowedScan, TooFewDescriptorsFailAtOnceWithTheCount) {
  TempTree t;
  t.file("r/a/node_modules/f", 3);
  t.file("r/b/c/target/f", 4);
  chain(t.path("r/deep"), "d", 40);
  const std::string r = t.path("r");
  const testing::CliRun plain = narrowed({}, {"scan", r});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string needed =
      ", at least " + std::to_string(platform::scan_descriptors_needed()) + " needed\n";
  for (const char* left : {"2", "4"}) {
    const testing::CliRun scan = narrowed({"--nofile", "64", "--free", left}, {"scan", r});
    EXPECT_EQ(scan.status, 1) << left;
    EXPECT_EQ(scan.out, "");
    // Ends with it: a sanitizer build may say more before, short of
    // descriptors itself.
    const std::string said = "too few file descriptors: " + std::string(left) + " free" + needed;
    EXPECT_TRUE(scan.err.size() >= said.size() &&
                scan.err.compare(scan.err.size() - said.size(), said.size(), said) == 0)
        << scan.err;
  }
  const testing::CliRun removed =
      narrowed({"--nofile", "64", "--free", "2"}, {"delete", r + "/a/node_modules"});
  EXPECT_EQ(removed.status, 1);
  EXPECT_NE(removed.out.find("too few file descriptors: 2 free, at least " +
                             std::to_string(platform::removal_descriptors_needed()) + " needed"),
            std::string::npos)
      << removed.out;
  EXPECT_TRUE(fs::exists(r + "/a/node_modules/f"));
  for (const char* left : {"5", "6", "8"}) {
    const testing::CliRun scan = narrowed({"--nofile", "64", "--free", left}, {"scan", r});
    EXPECT_EQ(scan.status, 0) << left << " free: " << scan.err;
    EXPECT_TRUE(scan.out == plain.out) << left << " free gave another report";
  }
}

// Threads that cannot be started (a limit on the user's processes, a
// sandbox refusing clone) mean fewer workers, never an abort.
TEST(NarrowedScan, ThreadsThatCannotStartMeanFewerWorkers) {
  if (geteuid() != 0) GTEST_SKIP() << "running as nobody needs root";
  TempTree t;
  chmod(t.root().c_str(), 0755);
  for (int i = 0; i < 20; ++i) t.file("r/p" + std::to_string(i) + "/node_modules/m/f", 1 + i);
  const std::string r = t.path("r");
  const testing::CliRun plain = narrowed({"--nobody"}, {"scan", r});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* n : {"1", "2", "4"}) {
    const testing::CliRun got = narrowed({"--nobody", "--nproc", n, "--cores", "4"}, {"scan", r});
    EXPECT_EQ(got.status, 0) << n << " threads: " << got.err << " signal " << got.signal;
    EXPECT_TRUE(got.out == plain.out) << n << " threads gave another report";
  }
  const testing::CliRun refused = narrowed(
      {"--refuse", "clone", std::to_string(EAGAIN), "--refuse", "clone3", std::to_string(EAGAIN)},
      {"scan", r});
  EXPECT_EQ(refused.status, 0) << refused.err << " signal " << refused.signal;
  EXPECT_TRUE(refused.out == narrowed({}, {"scan", r}).out);
}

// A folder that can be listed but not searched (mode 644, as its non-owner)
// hides what lies in it: it counts as unreadable, whether what it hides is
// a found folder or one to search.
TEST(NarrowedScan, AFolderListedButNotSearchedCountsAsUnreadable) {
  if (geteuid() != 0) GTEST_SKIP() << "running as nobody needs root";
  TempTree t;
  chmod(t.root().c_str(), 0755);
  t.file("r/ok/node_modules/f", 1);
  t.file("r/p/node_modules/f", 5);
  t.file("r/q/sub/node_modules/f", 5);
  chmod(t.path("r/p").c_str(), 0644);
  chmod(t.path("r/q").c_str(), 0644);
  const testing::CliRun got = narrowed({"--nobody"}, {"scan", t.path("r")});
  ASSERT_EQ(got.status, 0) << got.err;
  const auto report = nlohmann::json::parse(got.out);
  ASSERT_EQ(report["dirs"].size(), 1u);
  EXPECT_EQ(report["dirs"][0]["path"], t.path("r/ok/node_modules"));
  EXPECT_EQ(report["unreadable"], 2);
}

// A match at the bottom of a chain deeper than the descriptors allow, and a
// match holding one: scanned, measured and removed under a limit of 64.
TEST(NarrowedWalks, ScanMeasureAndRemoveUnderADescriptorLimitOf64) {
  TempTree t;
  const std::string r = t.path("r");
  put(chain(r + "/deep", "d", 200) + "/node_modules/f", "12345");
  put(chain(r + "/p/target", "d", 200) + "/f", "123");
  t.file("r/q/dist/f", 2);

  const std::vector<std::string> limit = {"--nofile", "64"};
  const std::string wide = narrowed({}, {"scan", r}).out;
  const std::string narrow = narrowed(limit, {"scan", r}).out;
  auto report = nlohmann::json::parse(narrow, nullptr, false);
  ASSERT_TRUE(report.is_object()) << narrow;
  EXPECT_EQ(report["total_count"], 3);
  EXPECT_EQ(report["total_bytes"], 10);
  EXPECT_EQ(narrow, wide);

  std::vector<std::string> args{"delete", "--root", r};
  std::uint64_t disk = 0;
  for (const auto& d : report["dirs"]) {
    args.push_back(d["path"].get<std::string>());
    disk += testing::disk_usage(args.back());
  }
  const testing::CliRun removed = narrowed(limit, args);
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_EQ(removed.out,
            "{\"freed_bytes\":10,\"ok\":3,\"failed\":[],\"cancelled\":0,\"freed_disk_bytes\":" +
                std::to_string(disk) + ",\"busy\":[]}\n");
  EXPECT_FALSE(fs::exists(r + "/p/target"));
}

TEST(NarrowedScan, FewDescriptorsAndManyCoresGiveTheSameReport) {
  Fixture f;
  const testing::CliRun plain = narrowed({}, {"scan", f.r});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* cores : {"2", "16", "64"}) {
    for (const char* nofile : {"16", "24", "64"}) {
      // Each limit a few times: a descriptor shortage shows at random.
      for (int round = 0; round < 3; ++round) {
        const testing::CliRun got = narrowed({"--cores", cores, "--nofile", nofile}, {"scan", f.r});
        EXPECT_EQ(got.status, 0) << cores << " cores, " << nofile << " descriptors: " << got.err;
        EXPECT_TRUE(got.out == plain.out)
            << cores << " cores, " << nofile << " descriptors gave another report";
      }
    }
  }
}

// Hundreds of found folders in repositories: the git step's walks run at
// once only as far as the descriptors allow, and count the same.
TEST(NarrowedScan, TheGitStepUnderFewDescriptorsCountsTheSame) {
  TempTree t;
  const std::string script =
      "cd '" + t.root() +
      "' && mkdir -p r/one r/two && git -C r/one init -q && git -C r/two init -q && "
      "for i in $(seq 100 299); do mkdir -p r/one/p$i/dist r/two/q$i/out && "
      "echo x > r/one/p$i/dist/f && echo x > r/two/q$i/out/f; done && "
      "git -C r/one add . && git -C r/two add .";
  ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0);
  const std::string r = t.path("r");
  const testing::CliRun plain = narrowed({}, {"scan", r});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto report = nlohmann::json::parse(plain.out);
  ASSERT_EQ(report["dirs"].size(), 400u);
  for (const auto& d : report["dirs"]) ASSERT_EQ(d["tracked"], 1) << d["path"];
  for (const char* cores : {"2", "16", "64"}) {
    for (const char* nofile : {"16", "24", "64"}) {
      const testing::CliRun got = narrowed({"--cores", cores, "--nofile", nofile}, {"scan", r});
      EXPECT_EQ(got.status, 0) << cores << " cores, " << nofile << " descriptors: " << got.err;
      EXPECT_TRUE(got.out == plain.out)
          << cores << " cores, " << nofile << " descriptors gave another report";
    }
  }
}

// Another part of the program takes every free descriptor for a while,
// mid-scan: the scan waits for them rather than dropping what it could not
// open. In a child, so that the limit and the shortage stay there.
TEST(NarrowedScan, RunningOutOfDescriptorsMidScanDropsNothing) {
  TempTree t;
  for (int i = 0; i < 150; ++i) t.dir("r/s" + std::to_string(i) + "/x");
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 10; ++j) {
      t.file("r/p" + std::to_string(i) + "/node_modules/m" + std::to_string(j) + "/f", 1 + i);
    }
  }
  const std::string root = t.path("r");
  const std::string plain = to_json(run_scan(std::make_shared<CaptureEmitter>(), root, {}).value());

  // Takes every free descriptor at the first "discover" event, gives them
  // back 300 ms later.
  class Hog final : public EventEmitter {
   public:
    bool emit(std::string_view, const ProgressEvent& e) override {
      if (e.phase == "discover" && !thread_.joinable()) thread_ = std::thread([this] { run(); });
      return true;
    }
    void run() {
      std::vector<int> taken;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (std::chrono::steady_clock::now() < until) {
        const int fd = dup(0);
        if (fd >= 0) {
          taken.push_back(fd);
        } else {
          exhausted = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      for (int fd : taken) close(fd);
    }
    void join() {
      if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> exhausted{false};

   private:
    std::thread thread_;
  };
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit lim{128, 128};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
    auto hog = std::make_shared<Hog>();
    auto result = run_scan(hog, root, {});
    hog->join();
    if (!hog->exhausted) _exit(2);  // never ran short: nothing shown
    _exit(result.ok() && to_json(result.value()) == plain ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the descriptors never ran out during the scan";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the report differs from the one with descriptors to spare";
}

// A root that cannot be opened or listed fails the scan; it is no empty
// report.
TEST(NarrowedScan, ARootThatCannotBeReadFailsTheScan) {
  TempTree t;
  chmod(t.root().c_str(), 0755);
  t.file("r0/a/node_modules/f", 1);
  t.file("r311/a/node_modules/f", 1);
  chmod(t.path("r0").c_str(), 0);
  chmod(t.path("r311").c_str(), 0311);  // can be entered, not listed
  for (const char* name : {"r0", "r311"}) {
    const std::string root = t.path(name);
    const int status = testing::run_as_nobody([&] {
      auto r = run_scan(std::make_shared<CaptureEmitter>(), root, {});
      return !r.ok() &&
             r.error() == "无法读取目录: " + root + ": " + platform::error_text(EACCES) &&
             r.cause() && r.cause()->code == "root_unreadable" && r.cause()->path == root &&
             r.cause()->reason == "denied";
    });
    EXPECT_EQ(status, 0) << name;
  }
}

}  // namespace
}  // namespace trovella::engine
