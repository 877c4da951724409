// A cleanup removes exactly what the scan showed: names that are not UTF-8,
// look-alikes, cleanups bound to the scanned root, freed bytes counted once;
// and the walks keep working where the system narrows them (few descriptors,
// openat2 refused by a sandbox).
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/platform/fs.h"
#include "engine/platform/fs_posix_internal.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "tree.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::CaptureEmitter;
using testing::snapshot;
using testing::TempTree;

constexpr char kFffd[] = "\xEF\xBF\xBD";
constexpr char kNotFound[] = "No such file or directory (os error 2)";

struct Case {
  const char* what;
  std::string request;                // the path as the page sends it
  std::optional<std::string> root;    // the scan's root, if sent
  std::string error;                  // empty: removed
  std::uint64_t freed;                // expected freed_bytes
  std::vector<std::string> survives;  // must stay byte for byte
  std::string gone;                   // must be gone after success
};

void check(const TempTree& t, const Case& c) {
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& s : c.survives) before[s] = snapshot(t.path(s));
  DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), {c.request}, c.root);
  if (c.error.empty()) {
    EXPECT_TRUE(r.failed.empty()) << c.what << ": " << (r.failed.empty() ? "" : r.failed[0].error);
    EXPECT_EQ(r.ok, 1u) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.path(c.gone)))) << c.what;
  } else {
    ASSERT_EQ(r.failed.size(), 1u) << c.what;
    EXPECT_EQ(r.failed[0].error, c.error) << c.what;
    EXPECT_EQ(r.failed[0].path, c.request) << c.what;
  }
  EXPECT_EQ(r.freed_bytes, c.freed) << c.what;
  for (const auto& s : c.survives) EXPECT_EQ(snapshot(t.path(s)), before[s]) << c.what << ": " << s;
}

TEST(CleanupIdentity, NamesAreResolvedAsTheScanShowedThem) {
  TempTree t;
  t.file("elsewhere/node_modules/keep", 9);
  // Look-alikes: a non-UTF-8 folder and a link whose real name is its lossy text.
  t.file("la/caf\xe9/node_modules/f", 7000);
  t.link(std::string("la/caf") + kFffd, t.path("elsewhere"));
  // Two folders with one text.
  t.file("two/caf\xe9/node_modules/f", 7000);
  t.file(std::string("two/caf") + kFffd + "/node_modules/f", 10);
  // A lone non-UTF-8 folder, above and at the end of the path.
  t.file("lone/b\xe9ta/node_modules/f", 3);
  t.file("end/x/nm\xff/f", 4);
  // Two look-alikes at the end of the path.
  t.file("end2/d\xff/f", 5);
  t.file("end2/d\xfe/f", 6);

  const std::string la = t.path("la/caf") + kFffd + "/node_modules";
  const std::string two = t.path("two/caf") + kFffd + "/node_modules";
  const std::string amb =
      std::string("ambiguous name: 2 entries are shown as \"caf") + kFffd + "\"";
  const std::vector<Case> cases = {
      {"look-alike link", la, std::nullopt, amb, 0, {"elsewhere", "la"}, ""},
      {"look-alike link, root-bound", la, t.path("la"), amb, 0, {"elsewhere", "la"}, ""},
      {"two folders, one text", two, t.path("two"), amb, 0, {"two"}, ""},
      {"no entry matches",
       t.path("lone/zz") + kFffd + "/node_modules",
       std::nullopt,
       kNotFound,
       0,
       {"lone"},
       ""},
      {"lone non-UTF-8 folder",
       t.path("lone/b") + kFffd + "ta/node_modules",
       t.path("lone"),
       "",
       3,
       {},
       "lone/b\xe9ta/node_modules"},
      {"lossy last component", t.path("end/x/nm") + kFffd, std::nullopt, "", 4, {}, "end/x/nm\xff"},
      {"look-alikes at the end",
       t.path("end2/d") + kFffd,
       std::nullopt,
       std::string("ambiguous name: 2 entries are shown as \"d") + kFffd + "\"",
       0,
       {"end2"},
       ""},
  };
  for (const Case& c : cases) check(t, c);

  // With the look-alike link gone, the name stands for one folder again.
  ASSERT_EQ(unlink((t.path("la/caf") + kFffd).c_str()), 0);
  check(t,
        {"look-alike gone", la, t.path("la"), "", 7000, {"elsewhere"}, "la/caf\xe9/node_modules"});
}

TEST(CleanupIdentity, ARootBoundCleanupStaysBeneathItsRoot) {
  TempTree t;
  t.file("elsewhere/node_modules/keep", 9);
  t.file("r/sw/app/node_modules/f", 8);
  t.file("r/a/node_modules/f", 5);
  t.file("r/b/node_modules/f", 6);
  t.file("other/node_modules/f", 7);
  t.link("lr", t.path("r"));
  // The scan found r/sw/app/node_modules; then app was swapped for a link.
  fs::rename(t.path("r/sw/app"), t.path("r/sw/app-moved"));
  t.link("r/sw/app", t.path("elsewhere"));

  const std::string r = t.path("r");
  const std::string outside = "not inside the scanned folder " + r;
  const std::vector<Case> cases = {
      {"parent swapped for a link",
       r + "/sw/app/node_modules",
       r,
       outside + ": app is a link or a mount point",
       0,
       {"elsewhere", "r/sw"},
       ""},
      {"another folder", t.path("other/node_modules"), r, outside, 0, {"other"}, ""},
      {"up and out", r + "/../other/node_modules", r, outside, 0, {"other"}, ""},
      {"the root itself", r + "/", r, outside, 0, {"r"}, ""},
      {"a root spelled with a trailing slash",
       r + "/a/node_modules",
       r + "/",
       "",
       5,
       {"r/b"},
       "r/a/node_modules"},
      {"a root that is a link, as the scan followed it",
       t.path("lr/b/node_modules"),
       t.path("lr"),
       "",
       6,
       {"r/sw"},
       "r/b/node_modules"},
      {"a missing root",
       t.path("nothing/x/node_modules"),
       t.path("nothing"),
       kNotFound,
       0,
       {"r"},
       ""},
  };
  for (const Case& c : cases) check(t, c);
}

// The root's text may name another folder by cleanup time: a link flipped
// by a deploy, a parent swapped for a link, the root moved away and another
// moved into its place. With the scan's root_id every path is refused and
// nothing anywhere is touched.
TEST(CleanupIdentity, ARootThatIsAnotherFolderNowIsRefusedByItsId) {
  struct Swap {
    const char* what;
    std::string root;                             // as scanned and sent
    std::function<void(const TempTree&)> change;  // what happens after the scan
  };
  const std::vector<Swap> swaps = {
      {"a link at the root flipped", "app/current",
       [](const TempTree& t) {
         fs::remove(t.path("app/current"));
         t.link("app/current", "releases/v2");
       }},
      {"a parent of the root swapped for a link", "p/app",
       [](const TempTree& t) {
         fs::rename(t.path("p"), t.path("p-old"));
         t.link("p", "q");
       }},
      {"the root moved away and another moved in", "app/releases/v1",
       [](const TempTree& t) {
         fs::rename(t.path("app/releases/v1"), t.path("app/releases/v1-old"));
         fs::rename(t.path("app/releases/v2"), t.path("app/releases/v1"));
       }},
  };
  for (const Swap& swap : swaps) {
    TempTree t;
    t.file("app/releases/v1/node_modules/OLD", 4);
    t.file("app/releases/v2/node_modules/LIVE", 5);
    t.link("app/current", "releases/v1");
    t.file("p/app/node_modules/OLD", 4);
    t.file("q/app/node_modules/LIVE", 5);
    const std::string root = t.path(swap.root);
    auto scanned = run_scan(std::make_shared<CaptureEmitter>(), root, {});
    ASSERT_TRUE(scanned.ok()) << swap.what;
    ASSERT_EQ(scanned.value().dirs.size(), 1u) << swap.what;
    const std::string id = scanned.value().root_id;
    const std::string listed = scanned.value().dirs[0].path;

    // Unchanged, the id lets the cleanup through.
    TempTree same;
    same.file("x/node_modules/f", 3);
    auto same_scan = run_scan(std::make_shared<CaptureEmitter>(), same.root(), {});
    DeleteReport ok = run_delete(std::make_shared<CaptureEmitter>(), {same.path("x/node_modules")},
                                 same.root(), same_scan.value().root_id);
    EXPECT_EQ(ok.ok, 1u) << swap.what;

    swap.change(t);
    const auto before = snapshot(t.root());
    DeleteReport r =
        run_delete(std::make_shared<CaptureEmitter>(), {listed, root + "/other"}, root, id);
    EXPECT_EQ(r.ok, 0u) << swap.what;
    ASSERT_EQ(r.failed.size(), 2u) << swap.what;
    for (const auto& f : r.failed) {
      EXPECT_EQ(f.error, "the scanned folder " + root + " has changed since the scan; scan again")
          << swap.what;
    }
    EXPECT_EQ(snapshot(t.root()), before) << swap.what;
  }
}

TEST(CleanupIdentity, ARootIdThatNoScanGaveIsRefused) {
  TempTree t;
  t.file("r/node_modules/f", 3);
  const std::string path = t.path("r/node_modules");
  const std::string root = t.path("r");
  struct Bad {
    std::optional<std::string> root;
    std::string id;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {root, "", "not the id of a scanned folder: "},
      {root, "12", "not the id of a scanned folder: 12"},
      {root, "1:-2", "not the id of a scanned folder: 1:-2"},
      {root, "1:2:3", "not the id of a scanned folder: 1:2:3"},
      {root, "99999999999999999999:1", "not the id of a scanned folder: 99999999999999999999:1"},
      {std::nullopt, "1:2", "a scanned folder's id needs the scanned folder"},
  };
  for (const Bad& b : bad) {
    DeleteReport r = run_delete(std::make_shared<CaptureEmitter>(), {path}, b.root, b.id);
    ASSERT_EQ(r.failed.size(), 1u) << b.id;
    EXPECT_EQ(r.failed[0].error, b.error);
  }
  EXPECT_TRUE(fs::exists(t.path("r/node_modules/f")));
}

// A link at the root flipped back and forth while cleanups bound to the
// scanned folder run: the other folder is never touched, and the run shows
// that both sides of the race were hit.
TEST(CleanupIdentity, ARootFlippedDuringCleanupsNeverLeadsOutside) {
  TempTree t;
  t.dir("a");
  t.dir("b");
  t.link("root", "a");
  const std::string root = t.path("root");
  auto scanned = run_scan(std::make_shared<CaptureEmitter>(), root, {});
  ASSERT_TRUE(scanned.ok());
  const std::string id = scanned.value().root_id;

  std::atomic<bool> stop = false;
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      const std::string next = t.path("next");
      fs::remove(next);
      fs::create_directory_symlink(i % 2 ? "a" : "b", next);
      fs::rename(next, root);  // atomic: the root always names a or b
    }
  });
  int removed = 0;
  int refused = 0;
  int outside = 0;
  for (int round = 0; round < 400 && (removed == 0 || refused == 0 || round < 50); ++round) {
    t.file("a/node_modules/f", 1);
    t.file("b/node_modules/keep", 1);
    DeleteReport r =
        run_delete(std::make_shared<CaptureEmitter>(), {root + "/node_modules"}, root, id);
    if (!fs::exists(t.path("b/node_modules/keep"))) ++outside;
    if (r.ok == 1) {
      ++removed;
    } else if (r.failed.size() == 1 &&
               r.failed[0].error ==
                   "the scanned folder " + root + " has changed since the scan; scan again") {
      ++refused;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(removed, 0);
  EXPECT_GT(refused, 0);
}

TEST(FreedBytes, TwoCleanupsOfOneTreeCountItOnce) {
  TempTree t;
  for (int round = 0; round < 20; ++round) {
    const std::string d = "r" + std::to_string(round);
    for (int i = 0; i < 200; ++i)
      t.file(d + "/t/s" + std::to_string(i % 10) + "/f" + std::to_string(i), 10);
    DeleteReport a, b;
    std::thread other(
        [&] { a = run_delete(std::make_shared<CaptureEmitter>(), {t.path(d + "/t")}); });
    b = run_delete(std::make_shared<CaptureEmitter>(), {t.path(d + "/t")});
    other.join();
    EXPECT_LE(a.freed_bytes + b.freed_bytes, 2000u) << "round " << round;
    EXPECT_GE(a.ok + b.ok, 1u);
    if (a.ok + b.ok == 2) {
      EXPECT_EQ(a.freed_bytes + b.freed_bytes, 2000u) << "round " << round;
    }
    EXPECT_FALSE(fs::exists(t.path(d + "/t")));
  }
}

TEST(DirHandle, MovesKeepTheMountRootMark) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  TempTree t;
  t.dir("src");
  t.dir("mnt");
  ASSERT_EQ(mount(t.path("src").c_str(), t.path("mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  platform::Dir d = *platform::open_dir(t.path("mnt"), platform::Follow::kNo);
  ASSERT_TRUE(platform::DirAccess::mount_root(d));
  platform::Dir moved(std::move(d));
  EXPECT_TRUE(platform::DirAccess::mount_root(moved));
  platform::Dir assigned = *platform::open_dir(t.path("src"), platform::Follow::kNo);
  assigned = std::move(moved);
  EXPECT_TRUE(platform::DirAccess::mount_root(assigned));
  EXPECT_TRUE(assigned.is_open());
  assigned = platform::Dir();
  umount2(t.path("mnt").c_str(), MNT_DETACH);
}

// The command line, run in a child that is narrowed first: a hard limit on
// descriptors, or a seccomp filter that refuses openat2 with `refuse`.
struct Narrowing {
  rlim_t nofile = 0;
  int refuse_openat2 = 0;
};

std::string cli(const std::vector<std::string>& args, Narrowing narrow, int* status = nullptr) {
  // Everything the child needs is made before the fork: other threads of
  // this process may hold the allocator's lock at that moment.
  std::vector<char*> argv{const_cast<char*>(TROVELLA_CLI)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (narrow.nofile) {
      rlimit lim{narrow.nofile, narrow.nofile};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(90);
    }
    if (narrow.refuse_openat2) {
#if defined(__x86_64__)
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
          BPF_STMT(BPF_RET | BPF_K,
                   SECCOMP_RET_ERRNO |
                       (static_cast<unsigned>(narrow.refuse_openat2) & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        _exit(91);
      }
#else
      _exit(92);
#endif
    }
    execv(TROVELLA_CLI, argv.data());
    _exit(93);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return text;
}

// A chain of `levels` directories named `name` below `base`; returns its path.
std::string chain(const std::string& base, const std::string& name, int levels) {
  std::string path = base;
  for (int i = 0; i < levels; ++i) path += "/" + name;
  fs::create_directories(path);
  return path;
}

void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

TEST(NarrowedWalks, ScanMeasureAndRemoveUnderADescriptorLimitOf64) {
  TempTree t;
  const std::string r = t.path("r");
  // A match at the bottom of a 200-level chain, and a match holding one.
  put(chain(r + "/deep", "d", 200) + "/node_modules/f", "12345");
  put(chain(r + "/p/target", "d", 200) + "/f", "123");
  t.file("r/q/dist/f", 2);

  const std::string wide = cli({"scan", r}, {});
  const std::string narrow = cli({"scan", r}, {64, 0});
  auto report = nlohmann::json::parse(narrow, nullptr, false);
  ASSERT_TRUE(report.is_object()) << narrow;
  EXPECT_EQ(report["total_count"], 3);
  EXPECT_EQ(report["total_bytes"], 10);
  EXPECT_EQ(narrow, wide);

  std::vector<std::string> args{"delete", "--root", r};
  for (const auto& d : report["dirs"]) args.push_back(d["path"].get<std::string>());
  int status = -1;
  const std::string removed = cli(args, {64, 0}, &status);
  EXPECT_EQ(status, 0) << removed;
  EXPECT_EQ(removed, "{\"freed_bytes\":10,\"ok\":3,\"failed\":[]}\n");
  EXPECT_FALSE(fs::exists(r + "/p/target"));
}

TEST(NarrowedWalks, Openat2RefusedBySeccompGivesTheSameReport) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  TempTree t;
  const std::string r = t.path("r");
  t.file("r/a/node_modules/x/f", 10);
  t.file("r/a/src/build/f", 20);
  t.file("r/b/c/target/d/f", 30);
  t.file("r/b/c/venv/f", 40);
  t.file("outside/node_modules/f", 50);
  t.link("r/l", t.path("outside"));
  put(chain(r + "/deep", "d", 60) + "/dist/f", "1");

  const std::string plain = cli({"scan", r}, {});
  ASSERT_NE(plain.find("\"total_count\":5"), std::string::npos) << plain;
  for (int refuse : {EPERM, ENOSYS}) {
    EXPECT_EQ(cli({"scan", r}, {0, refuse}), plain) << platform::error_text(refuse);
  }
  int status = -1;
  const std::string removed =
      cli({"delete", "--root", r, r + "/b/c/target", r + "/l/node_modules"}, {0, EPERM}, &status);
  EXPECT_EQ(status, 1);
  auto report = nlohmann::json::parse(removed, nullptr, false);
  EXPECT_EQ(report["freed_bytes"], 30) << removed;
  EXPECT_EQ(report["ok"], 1) << removed;
  EXPECT_TRUE(fs::exists(t.path("outside/node_modules/f")));
}

TEST(CommandLine, OptionsAnywhereAndDashDash) {
  TempTree t;
  t.dir("--events");
  t.file("x/f", 4);
  t.file("-y/f", 2);
  const std::string cwd = fs::current_path();
  fs::current_path(t.root());
  int status = -1;
  const std::string out = cli({"delete", "x", "--events"}, {}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"freed_bytes\":4,\"ok\":1,\"failed\":[]}\n");
  EXPECT_TRUE(fs::exists(t.path("--events")));
  EXPECT_EQ(cli({"delete", "--", "-y"}, {}, &status),
            "{\"freed_bytes\":2,\"ok\":1,\"failed\":[]}\n");
  EXPECT_EQ(cli({"delete", "--bogus", "q"}, {}, &status), "");
  EXPECT_EQ(status, 2);
  fs::current_path(cwd);
}

TEST(CommandLine, RootIdRefusesARootThatADeployFlipped) {
  TempTree t;
  t.file("app/releases/v1/node_modules/OLD", 4);
  t.file("app/releases/v2/node_modules/LIVE", 5);
  t.link("app/current", "releases/v1");
  const std::string root = t.path("app/current");
  int status = -1;
  auto scanned = nlohmann::json::parse(cli({"scan", root}, {}, &status), nullptr, false);
  ASSERT_EQ(status, 0);
  const std::string id = scanned["root_id"];
  fs::remove(root);
  t.link("app/current", "releases/v2");
  const std::string out =
      cli({"delete", "--root", root, "--root-id", id, root + "/node_modules"}, {}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("has changed since the scan; scan again"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(t.path("app/releases/v2/node_modules/LIVE")));
  EXPECT_TRUE(fs::exists(t.path("app/releases/v1/node_modules/OLD")));
  // An id alone names no folder: a usage error.
  EXPECT_EQ(cli({"delete", "--root-id", id, root + "/node_modules"}, {}, &status), "");
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace trovella::engine
