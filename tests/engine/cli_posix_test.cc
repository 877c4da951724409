// The command line as a script sees it: its exit status when the report
// cannot be written, and the names it refuses to look for, however given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

using testing::cli;
using testing::CliRun;
using testing::CliStreams;
using testing::TempTree;

// A report lost on a full disk or a closed stream fails the command with a
// line on standard error, for a scan and for a cleanup, whose folders are
// gone all the same; lost progress events, asked for, fail it too, once
// the report is out.
TEST(CommandLine, AReportThatCannotBeWrittenFailsTheCommand) {
  struct Case {
    CliStreams streams;
    int error;
  };
  for (const Case c : {Case{CliStreams::kOutFull, ENOSPC}, Case{CliStreams::kOutClosed, EBADF}}) {
    const std::string said =
        std::string("trovella-cli: cannot write the report: ") + std::strerror(c.error) + "\n";
    TempTree t;
    t.file("p/node_modules/f", 3);
    const CliRun scan = cli({"scan", t.root()}, {}, c.streams);
    EXPECT_EQ(scan.status, 1) << c.error;
    EXPECT_EQ(scan.err, said);
    const CliRun removed = cli({"delete", t.path("p/node_modules")}, {}, c.streams);
    EXPECT_EQ(removed.status, 1) << c.error;
    EXPECT_EQ(removed.err, said);
    EXPECT_FALSE(t.exists("p/node_modules"));
    EXPECT_TRUE(t.exists("p"));
  }

  TempTree t;
  t.file("p/node_modules/f", 3);
  const CliRun events = cli({"scan", "--events", t.root()}, {}, CliStreams::kErrFull);
  EXPECT_EQ(events.status, 1);
  const auto report = nlohmann::json::parse(events.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << events.out;
  EXPECT_EQ(report["total_bytes"], 3);
  // Without --events nothing goes to standard error, and nothing is lost.
  EXPECT_EQ(cli({"scan", t.root()}, {}, CliStreams::kErrFull).status, 0);
}

// Names given as arguments after the root are checked as --name is: what
// no directory can be called, and the folders that hold a repository's
// history, are usage errors (status 2) that scan nothing.
TEST(CommandLine, NamesAsArgumentsOrOptionsAreCheckedAlike) {
  TempTree t;
  t.dir("p/.git/objects");
  t.dir("p/.hg");
  t.dir("p/.svn");
  t.dir("p/node_modules");
  struct Case {
    const char* name;
    const char* said;
  };
  for (const Case c :
       {Case{"", "a name may not be empty"}, Case{".", "a name may not be . or .."},
        Case{"..", "a name may not be . or .."}, Case{"a/b", "a name may not hold / or \\"},
        Case{"a\\b", "a name may not hold / or \\"},
        Case{".git", "a repository's history cannot be rebuilt"},
        Case{".hg", "a repository's history cannot be rebuilt"},
        Case{".svn", "a repository's history cannot be rebuilt"}}) {
    for (const bool option : {false, true}) {
      const CliRun run = option ? cli({"scan", "--name", c.name, t.root()})
                                : cli({"scan", t.root(), "node_modules", c.name});
      EXPECT_EQ(run.status, 2) << c.name << (option ? " as --name" : " as an argument");
      EXPECT_EQ(run.out, "") << c.name;
      EXPECT_NE(run.err.find(c.said), std::string::npos) << c.name << ": " << run.err;
    }
  }
  // Names that only look like them are names like any other.
  const CliRun near = cli({"scan", t.root(), ".github", "node_modules", ".git2"});
  EXPECT_EQ(near.status, 0) << near.err;
  const auto report = nlohmann::json::parse(near.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << near.out;
  EXPECT_EQ(report["total_count"], 1);
}

TEST(CommandLine, OptionsAnywhereAndDashDash) {
  TempTree t;
  t.dir("--events");
  t.file("x/f", 4);
  t.file("-y/f", 2);
  testing::CwdGuard cwd(t.root());
  const std::string x_disk = std::to_string(testing::disk_usage(t.path("x")));
  const std::string y_disk = std::to_string(testing::disk_usage(t.path("-y")));
  const testing::CliRun removed = cli({"delete", "x", "--events"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out,
            "{\"freed_bytes\":4,\"ok\":1,\"failed\":[],\"cancelled\":0,\"freed_disk_bytes\":" +
                x_disk + ",\"busy\":[]}\n");
  EXPECT_TRUE(fs::exists(t.path("--events")));
  EXPECT_EQ(cli({"delete", "--", "-y"}).out,
            "{\"freed_bytes\":2,\"ok\":1,\"failed\":[],\"cancelled\":0,\"freed_disk_bytes\":" +
                y_disk + ",\"busy\":[]}\n");
  const testing::CliRun bogus = cli({"delete", "--bogus", "q"});
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.status, 2);
}

TEST(CommandLine, RootIdRefusesARootThatADeployFlipped) {
  TempTree t;
  t.file("app/releases/v1/node_modules/OLD", 4);
  t.file("app/releases/v2/node_modules/LIVE", 5);
  t.link("app/current", "releases/v1");
  const std::string root = t.path("app/current");
  const testing::CliRun scan = cli({"scan", root});
  ASSERT_EQ(scan.status, 0);
  auto scanned = nlohmann::json::parse(scan.out, nullptr, false);
  const std::string id = scanned["root_id"];
  fs::remove(root);
  t.link("app/current", "releases/v2");
  const testing::CliRun refused =
      cli({"delete", "--root", root, "--root-id", id, root + "/node_modules"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("has changed since the scan; scan again"), std::string::npos)
      << refused.out;
  EXPECT_TRUE(fs::exists(t.path("app/releases/v2/node_modules/LIVE")));
  EXPECT_TRUE(fs::exists(t.path("app/releases/v1/node_modules/OLD")));
  // An id alone names no folder: a usage error.
  const testing::CliRun alone = cli({"delete", "--root-id", id, root + "/node_modules"});
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.status, 2);
}

// The command line speaks the user's language: its failures in Chinese
// under a Chinese locale, else in English, whichever variable names it.
TEST(CommandLine, ItsFailuresAreInTheLanguageOfTheLocale) {
  TempTree t;
  const std::string missing = t.path("missing");
  const std::string english = "the folder " + missing + " does not exist (or is not a folder)\n";
  const std::string chinese = "文件夹 " + missing + " 不存在（或不是文件夹）\n";
  struct Case {
    std::vector<std::string> locale;
    const std::string& said;
  };
  const std::vector<Case> cases = {
      {{"LC_ALL=C"}, english},
      {{}, english},
      {{"LANG=zh_CN.UTF-8"}, chinese},
      {{"LANG=zh_TW"}, chinese},
      {{"LC_MESSAGES=zh_CN.UTF-8", "LANG=en_US.UTF-8"}, chinese},
      {{"LC_ALL=en_US.UTF-8", "LANG=zh_CN.UTF-8"}, english},
      {{"LC_ALL=", "LANG=zh_CN.UTF-8"}, chinese},  // an empty variable is unset
      {{"LANG=zhx_YZ"}, english},
  };
  for (const Case& c : cases) {
    const CliRun scan = cli({"scan", missing}, {}, CliStreams::kCaptured, c.locale);
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.err, c.said) << (c.locale.empty() ? "" : c.locale.back());
  }
  // The report itself, and the texts the engine gives the page, stay as
  // they are: only the command line's own words change.
  const CliRun full = cli({"scan", t.root()}, {}, CliStreams::kOutFull, {"LANG=zh_CN.UTF-8"});
  EXPECT_EQ(full.err, std::string("trovella-cli: 无法写出报告：") + std::strerror(ENOSPC) + "\n");
}

// A process that works in `cwd` with `file` open, as a dev server in a
// project's node_modules would: `sleep`, started there with the file on a
// descriptor it inherits. Killed and reaped when the object goes.
class Holder final {
 public:
  Holder(const std::string& cwd, const std::string& file) {
    std::string sleep = "/bin/sleep", forever = "600";
    char* argv[] = {sleep.data(), forever.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0 || open(file.c_str(), O_RDONLY) < 0) _exit(126);
      execv(argv[0], argv);
      _exit(127);
    }
    // Named only once it runs the program, not this test's copy of itself.
    for (int i = 0; i < 500 && name() != "sleep"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Holder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string name() const {
    std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
    std::string n;
    std::getline(comm, n);
    return n;
  }

 private:
  pid_t pid_;
};

// Linux removes a folder that a process works in or holds files of; the
// report says which processes those were, per path, and the folder is gone
// all the same. A process in a folder that merely shares the name's start
// is no user of it; with /proc covered nothing can be told, and nothing is.
TEST(CommandLine, FoldersInUseAreRemovedAndTheirProcessesNamed) {
  TempTree t;
  t.file("p/node_modules/.bin/server.js", 3);
  t.file("p/node_modules-old/f", 1);
  t.file("q/node_modules/f", 1);
  const Holder server(t.path("p/node_modules/.bin"), t.path("p/node_modules/.bin/server.js"));
  const Holder beside(t.path("p/node_modules-old"), t.path("p/node_modules-old/f"));
  ASSERT_EQ(server.name(), "sleep");
  ASSERT_EQ(beside.name(), "sleep");

  const CliRun run = cli({"delete", t.path("p/node_modules"), t.path("q/node_modules")});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out;
  EXPECT_EQ(report["ok"], 2);
  const nlohmann::json expected = {{{"path", t.path("p/node_modules")},
                                    {"held_by", {{{"name", "sleep"}, {"pid", server.pid()}}}}}};
  EXPECT_EQ(report["busy"], expected) << run.out;
  EXPECT_FALSE(t.exists("p/node_modules"));
  EXPECT_FALSE(t.exists("q/node_modules"));
  EXPECT_TRUE(t.exists("p/node_modules-old/f"));

  t.file("p/node_modules-old/g", 1);
  const CliRun covered = cli({"delete", t.path("p/node_modules-old")}, {"--no-proc"});
#if !defined(__SANITIZE_ADDRESS__)
  // A sanitizer build's runtime reads its options and runs its leak check
  // through /proc: without it, it ends a run that did all its work with its
  // own error status, which says nothing of the program.
  EXPECT_EQ(covered.status, 0) << covered.err;
#endif
  const auto quiet = nlohmann::json::parse(covered.out, nullptr, false);
  ASSERT_FALSE(quiet.is_discarded()) << covered.out;
  EXPECT_EQ(quiet["ok"], 1);
  EXPECT_EQ(quiet["busy"], nlohmann::json::array()) << covered.out;
  EXPECT_FALSE(t.exists("p/node_modules-old"));
}

}  // namespace
}  // namespace trovella::engine
