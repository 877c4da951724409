// The tools' caches through the real command line, on a fake home folder
// owned by nobody and looked at as nobody: what is found, with which bytes,
// what is never offered, who holds a cache, and what a cleanup leaves.
#include "engine/caches.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fault_hook.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempTree;

using NobodyRun = testing::CliRun;

// trovella-cli ARGS as nobody, with exactly the environment `env`, under
// trovella-narrow --nobody NARROW --.
NobodyRun cli_as_nobody(const std::vector<std::string>& args, std::vector<std::string> env,
                        const std::vector<std::string>& narrow = {}) {
  // The launcher drops to nobody after opening the program, which may lie
  // in a folder nobody cannot enter (a checkout in a private temporary one).
  std::vector<std::string> all{TROVELLA_NARROW, "--nobody"};
  all.insert(all.end(), narrow.begin(), narrow.end());
  all.push_back("--");
  all.push_back(TROVELLA_CLI);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  NobodyRun run;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    alarm(60);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  testing::finish_child(pid, out[0], err[0], run);
  return run;
}

json caches(std::vector<std::string> env, const std::vector<std::string>& narrow = {}) {
  const NobodyRun run = cli_as_nobody({"caches"}, std::move(env), narrow);
  EXPECT_EQ(run.status, 0) << run.err;
  json report = json::parse(run.out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << run.out;
  return report;
}

// path -> bytes of every cache reported.
std::map<std::string, std::uint64_t> found(const json& report) {
  std::map<std::string, std::uint64_t> out;
  for (const json& c : report["caches"]) out[c["path"]] = c["bytes"];
  return out;
}

// Every Linux default of the catalogue, below the home folder.
constexpr const char* kDefaults[] = {
    ".npm/_cacache",
    ".cache/yarn",
    ".yarn/berry/cache",
    ".local/share/pnpm/store",
    ".bun/install/cache",
    ".cargo/registry/cache",
    ".cargo/registry/src",
    ".cargo/registry/index",
    ".cargo/git/db",
    ".cargo/git/checkouts",
    ".cache/pip",
    ".cache/uv",
    ".cache/pypoetry/cache",
    ".cache/pypoetry/artifacts",
    "go/pkg/mod",
    ".cache/go-build",
    ".gradle/caches",
    ".gradle/wrapper/dists",
    ".gradle/daemon",
    ".m2/repository",
    ".nuget/packages",
    ".local/share/NuGet/v3-cache",
    ".local/share/NuGet/plugins-cache",
    ".cache/ms-playwright",
    ".cache/puppeteer",
    ".cache/huggingface/hub",
    ".cache/ccache",
    ".cache/sccache",
    ".cache/bazel",
};

// What is an install, a setting or a person's state, beside the caches.
constexpr const char* kNever[] = {
    ".cargo/bin/cargo-watch",
    ".cargo/credentials.toml",
    ".cargo/config.toml",
    ".cargo/.package-cache",
    ".rustup/toolchains/stable/bin/rustc",
    ".gradle/gradle.properties",
    ".gradle/init.d/mirror.gradle",
    ".m2/settings.xml",
    ".local/share/uv/tools/ruff/bin/ruff",
    ".local/share/uv/python/cpython-3.12/bin/python",
    ".local/share/pipx/venvs/black/pyvenv.cfg",
    ".cache/pypoetry/virtualenvs/app/pyvenv.cfg",
    ".conda/envs/ml/bin/python",
    ".android/avd/pixel.avd/config.ini",
    ".local/share/docker/volumes/v",
    ".local/share/containers/storage/overlay/x",
    ".cache/some-other-tool/file",
    "go/bin/gopls",
    ".npm/_logs/debug.log",
    ".gradle/native/lib.so",
};

// A fake home with every cache holding files of sizes of its own (a
// read-only tree in Go's module cache, as Go leaves it), and the things
// never offered beside them; all nobody's. Gives path -> bytes.
std::map<std::string, std::uint64_t> fill_home(const TempTree& t) {
  std::map<std::string, std::uint64_t> caches;
  std::size_t i = 0;
  for (const char* rel : kDefaults) {
    ++i;
    const std::string home_rel = std::string("home/") + rel;
    t.file(home_rel + "/a/b/one", 100 + i);
    t.file(home_rel + "/two", 7 * i);
    caches[t.path(home_rel)] = 100 + i + 7 * i;
  }
  t.file("home/go/pkg/mod/example.com/m@v1.0.0/go.mod", 40);
  caches[t.path("home/go/pkg/mod")] += 40;
  for (const char* rel : kNever) t.file(std::string("home/") + rel, 11);
  testing::chown_tree(t.root(), testing::kNobody);
  for (const char* dir : {"home/go/pkg/mod/example.com/m@v1.0.0", "home/go/pkg/mod/example.com"}) {
    EXPECT_EQ(chmod(t.path(dir).c_str(), 0555), 0);
  }
  EXPECT_EQ(chmod(t.path("home/go/pkg/mod/example.com/m@v1.0.0/go.mod").c_str(), 0444), 0);
  return caches;
}

// A cache held by a process of its tool, or whose lock file a process has
// open, says who. Run from EveryCacheFoundAndCleanedAndNothingElse, never
// beside it: its running "cargo" would hold that test's Cargo caches too.
void a_held_cache_says_who_holds_it() {
  TempTree t;
  t.file("home/.cargo/registry/cache/c/x.crate", 5);
  t.file("home/.gradle/caches/journal-1/journal-1.lock", 6);
  t.file("home/.cache/pip/x", 2);
  t.dir("bin");
  fs::copy_file("/bin/sleep", t.native("bin/cargo"));
  testing::chown_tree(t.root(), testing::kNobody);
  const std::string lock = t.path("home/.gradle/caches/journal-1/journal-1.lock");
  std::vector<pid_t> children;
  for (const bool holder : {false, true}) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (getuid() == 0 && (setresgid(testing::kNobody, testing::kNobody, testing::kNobody) != 0 ||
                            setresuid(testing::kNobody, testing::kNobody, testing::kNobody) != 0))
        _exit(126);
      if (holder) {
        const int fd = open(lock.c_str(), O_RDONLY);
        if (fd < 0) _exit(125);
        execl("/bin/sleep", "sleep", "30", nullptr);
      } else {
        execl(t.path("bin/cargo").c_str(), "cargo", "30", nullptr);
      }
      _exit(127);
    }
    children.push_back(pid);
  }
  // Both are running their programs once their names show.
  for (pid_t pid : children) {
    for (int i = 0; i < 200; ++i) {
      std::string comm;
      std::ifstream(("/proc/" + std::to_string(pid) + "/comm").c_str()) >> comm;
      if (comm == "cargo" || comm == "sleep") break;
      usleep(10000);
    }
  }
  const json report = caches({"HOME=" + t.path("home")});
  for (pid_t pid : children) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::map<std::string, std::string> in_use;
  for (const json& c : report["caches"]) in_use[c["name"]] = c["in_use"];
  EXPECT_EQ(in_use,
            (std::map<std::string, std::string>{
                {"Cargo registry downloads", "cargo (pid " + std::to_string(children[0]) + ")"},
                {"Gradle caches", "sleep (pid " + std::to_string(children[1]) + ")"},
                {"pip cache", ""}}));
}

// Each cache is found with the bytes of its own files, and nothing else is
// offered; a cleanup of them all, bound to each one's root, frees exactly
// their bytes (Go's read-only tree too, as its owner) and leaves every file
// outside them as it was.
TEST(ToolCaches, EveryCacheFoundAndCleanedAndNothingElse) {
  TempTree t;
  const std::map<std::string, std::uint64_t> expected = fill_home(t);
  const std::vector<std::string> env{"HOME=" + t.path("home")};
  const json report = caches(env);
  EXPECT_EQ(found(report), expected);
  std::uint64_t total = 0;
  for (const auto& [path, bytes] : expected) total += bytes;
  EXPECT_EQ(report["total_bytes"], total);
  std::uint64_t last = UINT64_MAX;
  for (const json& c : report["caches"]) {
    EXPECT_LE(c["bytes"].get<std::uint64_t>(), last) << "largest first";
    last = c["bytes"];
    EXPECT_EQ(c["in_use"], "") << c;
    EXPECT_EQ(fs::path(c["path"].get<std::string>()).parent_path().string(), c["root"]);
  }

  // With few descriptors free the caches wait for their turn, all found.
  EXPECT_EQ(found(caches(env, {"--free", "12"})), expected);

  std::map<std::string, std::string> before = testing::snapshot(t.native("home"));
  std::uint64_t freed = 0;
  for (const json& c : report["caches"]) {
    const NobodyRun removed =
        cli_as_nobody({"delete", "--root", c["root"], "--root-id", c["root_id"], c["path"]}, env);
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    freed += json::parse(removed.out)["freed_bytes"].get<std::uint64_t>();
  }
  EXPECT_EQ(freed, total);
  for (auto it = before.begin(); it != before.end();) {
    bool inside = false;
    for (const auto& [path, bytes] : expected) {
      const std::string rel = fs::relative(path, t.path("home")).string();
      inside = inside || it->first == rel || it->first.rfind(rel + "/", 0) == 0;
    }
    it = inside ? before.erase(it) : std::next(it);
  }
  EXPECT_EQ(testing::snapshot(t.native("home")), before);
  EXPECT_TRUE(found(caches(env)).empty());

  a_held_cache_says_who_holds_it();
}

// A variable that moves a cache is followed alone: the folder at the
// default place, full as it is, is then not offered.
TEST(ToolCaches, AMovedCacheIsLookedForOnlyWhereItsVariableSays) {
  TempTree t;
  t.file("home/.cargo/registry/cache/c/x.crate", 5);
  t.file("home/.gradle/caches/m/x.jar", 6);
  t.file("elsewhere/cargo/registry/cache/c/y.crate", 9);
  t.file("elsewhere/gradle/caches/m/y.jar", 3);
  testing::chown_tree(t.root(), testing::kNobody);
  const json report = caches({"HOME=" + t.path("home"), "CARGO_HOME=" + t.path("elsewhere/cargo"),
                              "GRADLE_USER_HOME=" + t.path("elsewhere/gradle/")});
  EXPECT_EQ(found(report),
            (std::map<std::string, std::uint64_t>{{t.path("elsewhere/cargo/registry/cache"), 9},
                                                  {t.path("elsewhere/gradle/caches"), 3}}));
}

// Odd homes and variables give an entry that says where the real folder is,
// or none; never the home folder, never a hang on a FIFO.
TEST(ToolCaches, OddLocationsGiveARealFolderOrNothing) {
  TempTree t;
  t.file("home/.cache/placeholder", 1);
  t.file("real/pip/wheel", 12);
  t.link("home/.cache/pip", t.path("real/pip"));            // a link: its real folder counts
  t.link("home/.cache/uv", t.path("home/.cache/uv-link"));  // a link to a link
  t.link("home/.cache/uv-link", t.path("real/uv"));
  t.file("real/uv/archive", 4);
  t.link("home/.cache/go-build", t.path("home/.cache/go-build"));  // a loop
  t.file("home/.npm/_cacache", 3);                                 // a file, not a folder
  ASSERT_EQ(mkfifo(t.path("fifo").c_str(), 0600), 0);
  t.file("plain-file", 2);
  testing::chown_tree(t.root(), testing::kNobody);
  const json report = caches({"HOME=" + t.path("home"), "SCCACHE_DIR=" + t.path("fifo"),
                              "CCACHE_DIR=" + t.path("plain-file"), "BUN_INSTALL_CACHE_DIR=rel",
                              "PUPPETEER_CACHE_DIR=" + t.path("home"), "HF_HUB_CACHE=/",
                              "YARN_CACHE_FOLDER=" + t.root()});
  EXPECT_EQ(found(report), (std::map<std::string, std::uint64_t>{{t.path("real/pip"), 12},
                                                                 {t.path("real/uv"), 4}}));
  for (const json& c : report["caches"]) EXPECT_EQ(c["root"], t.path("real"));

  // No home at all: nothing is looked for but what variables name.
  t.file("moved/pip/x", 8);
  testing::chown_tree(t.root(), testing::kNobody);
  EXPECT_TRUE(found(caches({})).empty());
  EXPECT_EQ(found(caches({"HOME=", "PIP_CACHE_DIR=" + t.path("moved/pip")})),
            (std::map<std::string, std::uint64_t>{{t.path("moved/pip"), 8}}));
}

// A cache that a process of its tool runs beside, or whose file a process
// holds open, says who; the others say nothing.
// A cache replaced by another folder between its lookup and its measuring
// is left out, never measured as the folder that took its place; the
// others are reported as ever.
TEST(ToolCaches, ACacheReplacedWhileMeasuredIsLeftOut) {
  TempTree t;
  t.file("home/.cache/pip/wheel", 12);
  t.file("home/.cache/uv/archive", 4);
  const std::string pip = t.path("home/.cache/pip");
  int opens = 0;
  testing::ScopedFaultHook hook([&](platform::SeamCall call, platform::PathView name) {
    if (call == platform::SeamCall::kOpenSubdir && name == "pip" && opens++ == 0) {
      fs::rename(pip, pip + "-old");
      t.file("home/.cache/pip/other", 999);
    }
    return platform::Error();
  });
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", t.path("home").c_str(), 1);
  for (const char* moved : {"XDG_CACHE_HOME", "PIP_CACHE_DIR", "UV_CACHE_DIR"}) unsetenv(moved);
  auto events = std::make_shared<testing::CaptureEmitter>();
  const ToolCachesReport report = run_tool_caches(events);
  if (old_home) setenv("HOME", saved.c_str(), 1);
  std::map<std::string, std::uint64_t> got;
  for (const ToolCache& c : report.caches) {
    if (c.path.rfind(t.root(), 0) == 0) got[c.path] = c.bytes;
  }
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(got, (std::map<std::string, std::uint64_t>{{t.path("home/.cache/uv"), 4}}));
}

}  // namespace
}  // namespace trovella::engine
