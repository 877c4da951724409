// `trovella-cli clean` on real trees that read as old ones (aged_posix.h),
// with git itself for the repositories: what it plans, what it asks, what it
// refuses and what it removes, and the history it keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "aged_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

using testing::AgedTree;
using testing::cli_with_input;
using testing::CliRun;
using testing::Input;
using testing::kDay;
using testing::now_seconds;
using testing::set_mtime;
using testing::TempTree;

#define NEED_AGED(tree) \
  if (!(tree).ok()) GTEST_SKIP() << "an aged tree needs root, mkfs.ext4, debugfs and a loop mount"

bool git(const std::string& dir, const std::string& args, const std::string& env = "") {
  return std::system((env + " git -C '" + dir +
                      "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " +
                      args + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// The paths of a plan printed with --json (alone, or as {plan, report}).
std::set<std::string> planned(const std::string& out) {
  const auto j = nlohmann::json::parse(out, nullptr, false);
  std::set<std::string> paths;
  if (j.is_discarded()) return paths;
  const auto& plan = j.contains("plan") ? j["plan"] : j;
  for (const auto& d : plan["dirs"]) paths.insert(d["path"].get<std::string>());
  return paths;
}

class Clean : public ::testing::Test {
 protected:
  CliRun clean(std::vector<std::string> args, const std::string& input = "",
               Input how = Input::kPipe) {
    args.insert(args.begin(), "clean");
    return cli_with_input(args, input, how, {"XDG_STATE_HOME=" + state_});
  }
  std::vector<std::string> history() const {
    std::ifstream in(state_ + "/trovella/history.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempTree t_;
  std::string state_ = t_.path("state");
};

// On a home-like tree untouched for two years: a project whose
// node_modules is old but whose git index changed today stays, as does a
// fresh clone of an old repository, a kept project, and a dist a 2019 file
// was just moved into; a project untouched for two years goes. --dry-run
// removes nothing and prints the plan --yes then removes, exactly.
TEST_F(Clean, TakesWhatTheAgeButtonsWouldAndRemovesExactlyThePlan) {
  const std::string s = t_.dir("src");
  for (const char* rel :
       {"edited/package.json", "edited/node_modules/x.js", "edited/src.js", "old/package.json",
        "old/node_modules/y.js", "old/dist/a.js", "kept/Cargo.toml", "kept/target/t.o",
        "web/package.json", "web/dist/assets/app.js", "upstream/package.json", "vendor.js",
        "misc/out/report.pdf"}) {
    t_.file(std::string("src/") + rel, 3);
  }
  t_.file("src/kept/.trovella-keep", 0);
  ASSERT_TRUE(git(s + "/edited", "init -q") && git(s + "/edited", "add package.json") &&
              git(s + "/edited", "commit -q -m one"));
  const std::string long_ago =
      "GIT_AUTHOR_DATE=2019-01-01T00:00:00 GIT_COMMITTER_DATE=2019-01-01T00:00:00";
  ASSERT_TRUE(git(s + "/upstream", "init -q") && git(s + "/upstream", "add package.json") &&
              git(s + "/upstream", "commit -q -m one", long_ago));
  const std::int64_t old = now_seconds() - 2 * 365 * kDay;
  testing::date_tree(s, old);
  AgedTree aged(s, t_.path("m"));
  NEED_AGED(aged);
  const std::string m = t_.path("m");

  // Today: a commit's worth of work on `edited`, `upstream` cloned anew
  // (its files as npm unpacks them, dated long ago), a 2019 file moved into
  // web/dist.
  set_mtime(m + "/edited/src.js", now_seconds());
  ASSERT_TRUE(git(m + "/edited", "add src.js"));
  ASSERT_TRUE(git(m, "clone -q upstream clone"));
  t_.file("m/clone/node_modules/z.js", 3);
  set_mtime(m + "/clone/node_modules/z.js", 1400000000);
  set_mtime(m + "/clone/node_modules", 1400000000);
  set_mtime(m + "/vendor.js", 1546300800);
  fs::rename(m + "/vendor.js", m + "/web/dist/assets/vendor.js");

  const std::set<std::string> want{m + "/old/node_modules", m + "/old/dist"};
  const CliRun dry = clean({"--older-than", "90d", "--dry-run", "--json", m});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(planned(dry.out), want);
  EXPECT_TRUE(fs::exists(m + "/old/node_modules/y.js"));
  // A year leaves the dist that took a file a minute ago; the folder no
  // project vouches for is never planned.
  EXPECT_EQ(planned(clean({"--older-than", "1y", "--dry-run", "--json", m}).out), want);
  EXPECT_TRUE(history().empty());

  const CliRun done = clean({"--older-than", "90d", "--yes", "--json", m});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(planned(done.out), want);
  const auto report = nlohmann::json::parse(done.out)["report"];
  EXPECT_EQ(report["ok"], 2);
  EXPECT_EQ(report["freed_bytes"], 6);
  for (const std::string& p : want) EXPECT_FALSE(fs::exists(p)) << p;
  for (const char* stays :
       {"edited/node_modules/x.js", "clone/node_modules/z.js", "kept/target/t.o",
        "web/dist/assets/app.js", "misc/out/report.pdf", "old/package.json"}) {
    EXPECT_TRUE(fs::exists(m + "/" + stays)) << stays;
  }
  const std::vector<std::string> lines = history();
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["root"], m);
  EXPECT_EQ(std::set<std::string>(line["paths"].begin(), line["paths"].end()), want);
  EXPECT_EQ(line["freed_bytes"], 6);
  EXPECT_EQ(line["failed"], nlohmann::json::array());
  EXPECT_GE(line["time"].get<std::int64_t>(), now_seconds() - 600);

  // Nothing left to take: an empty plan, status 0, no question.
  const CliRun again = clean({"--older-than", "90d", m});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "0 folders, 0 B\n");
}

// Without --yes: asked on a terminal, removed only on "y"; refused off a
// terminal (status 2), nothing removed either way but on "y".
TEST_F(Clean, AsksOnATerminalAndRefusesWithoutOne) {
  t_.file("p/package.json", 1);
  t_.file("p/node_modules/f", 4);
  const std::string folder = t_.path("p/node_modules");

  const CliRun piped = clean({t_.root()});
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(piped.out, folder + "\t4 B\tproject active today\n1 folders, 4 B\n");
  EXPECT_EQ(piped.err,
            "trovella-cli: refusing to remove without --yes when not run from a terminal\n");
  EXPECT_TRUE(fs::exists(folder));

  for (const char* answer : {"n\n", "\n", "yes please\n", "\x04"}) {  // the last: end of input
    const CliRun no = clean({t_.root()}, answer, Input::kTerminal);
    EXPECT_EQ(no.status, 0) << answer;
    EXPECT_EQ(no.err, "Remove these 1 folders (4 B)? [y/N] ") << answer;
    EXPECT_TRUE(fs::exists(folder)) << answer;
  }
  // --json keeps standard output one document: the plan goes with the question.
  const CliRun no_json = clean({"--json", t_.root()}, "n\n", Input::kTerminal);
  EXPECT_EQ(planned(no_json.out), std::set<std::string>{folder});
  EXPECT_EQ(no_json.err.rfind(folder + "\t4 B\t", 0), 0u) << no_json.err;
  EXPECT_TRUE(history().empty());

  const CliRun yes = clean({t_.root()}, "y\n", Input::kTerminal);
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out.substr(yes.out.find("removed")), "removed 1 of 1 folders, freed 4 B\n");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(history().size(), 1u);
}

// A path that cannot be removed makes the status 1 and says which; the
// history records it.
TEST_F(Clean, AFailedPathIsStatusOne) {
  t_.file("p/package.json", 1);
  t_.file("p/node_modules/f", 4);
  t_.file("q/package.json", 1);
  t_.file("q/node_modules/g", 2);
  testing::Immutable stuck(t_.path("p/node_modules/f"));
  if (stuck.error() != 0) GTEST_SKIP() << "no immutable flag here: " << stuck.error_text();
  const CliRun run = clean({"--yes", t_.root()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("removed 1 of 2 folders, freed 2 B\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("could not remove " + t_.path("p/node_modules") + ": "), std::string::npos)
      << run.out;
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(history()[0])["failed"][0]["path"], t_.path("p/node_modules"));
}

// What --older-than takes, and what it refuses with the accepted forms
// (status 2, nothing scanned or removed).
TEST_F(Clean, OlderThanTakesDaysWeeksMonthsYears) {
  t_.file("p/package.json", 1);
  t_.file("p/node_modules/f", 4);
  for (const char* age : {"0d", "30d", "12w", "6m", "1y", "100y"}) {
    const CliRun run = clean({"--older-than", age, "--dry-run", "--json", t_.root()});
    EXPECT_EQ(run.status, 0) << age << run.err;
  }
  const auto days = [&](const char* age) {
    return nlohmann::json::parse(
        clean({"--older-than", age, "--dry-run", "--json", t_.root()}).out)["older_than_days"];
  };
  EXPECT_EQ(days("12w"), 84);
  EXPECT_EQ(days("6m"), 180);
  EXPECT_EQ(days("1y"), 365);
  for (const char* bad : {"", "30", "d", "-5d", "1.5y", "30 d", "5x", "101y", "99999999d", "1Y"}) {
    const CliRun run = clean({"--older-than", bad, "--yes", t_.root()});
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_EQ(run.err.rfind(std::string("trovella-cli: --older-than ") + bad +
                                ": give a whole number of days, weeks, months or years, as 30d, "
                                "12w, 6m or 1y (at most 100y)\n",
                            0),
              0u)
        << run.err;
    EXPECT_EQ(run.out, "") << bad;
  }
  EXPECT_TRUE(fs::exists(t_.path("p/node_modules/f")));
}

// A history that is a link, cannot be written or holds torn lines: the
// cleanup runs and reports all the same, a warning goes to standard error,
// and nothing is followed through the link nor truncated.
TEST_F(Clean, AHistoryThatCannotBeKeptWarnsAndTheCleanupStillRuns) {
  const std::string target = t_.path("elsewhere");
  std::ofstream(target) << "precious\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* said;  // the warning's end ("" for none)
  };
  const std::string file = state_ + "/trovella/history.jsonl";
  const Case cases[] = {
      {"link", [&] { fs::create_symlink(target, file); },
       "Too many levels of symbolic links (os error 40)"},
      {"folder", [&] { fs::create_directory(file); }, "Is a directory (os error 21)"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
       "No such device or address (os error 6)"},
      {"torn", [&] { std::ofstream(file) << "{\"time\":1,\"roo"; }, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(state_);
    fs::create_directories(state_ + "/trovella");
    c.make();
    t_.file("p/package.json", 1);
    t_.file("p/node_modules/f", 4);
    const CliRun run = clean({"--yes", t_.root()});
    EXPECT_EQ(run.status, 0) << c.what;
    EXPECT_FALSE(fs::exists(t_.path("p/node_modules"))) << c.what;
    const std::string warned =
        std::string(c.said).empty()
            ? ""
            : "trovella-cli: warning: cannot record the cleanup in " + file + ": " + c.said + "\n";
    EXPECT_EQ(run.err, warned) << c.what;
  }
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
  // The torn line stays, the new one after it.
  std::ifstream torn(file);
  const std::string all((std::istreambuf_iterator<char>(torn)), {});
  EXPECT_EQ(all.rfind("{\"time\":1,\"roo{\"time\":", 0), 0u) << all;

  // No state folder can be made: a file where it should be.
  fs::remove_all(state_);
  std::ofstream(state_) << "";
  t_.file("p/package.json", 1);
  t_.file("p/node_modules/f", 4);
  const CliRun run = clean({"--yes", t_.root()});
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(fs::exists(t_.path("p/node_modules")));
  EXPECT_NE(run.err.find("trovella-cli: warning: cannot record the cleanup in "), std::string::npos)
      << run.err;
}

// Two runs at once over one tree: each folder is planned and removed by
// one of them, and each run counts only the bytes it removed itself.
TEST_F(Clean, TwoRunsAtOnceNeverRemoveOneFolderTwice) {
  constexpr int kFolders = 300;
  for (int i = 0; i < kFolders; ++i) {
    const std::string p = "p" + std::to_string(i);
    t_.file(p + "/package.json", 1);
    for (int f = 0; f < 20; ++f) t_.file(p + "/node_modules/f" + std::to_string(f), 5);
  }
  CliRun runs[2];
  {
    std::thread a([&] { runs[0] = clean({"--yes", "--json", t_.root()}); });
    std::thread b([&] { runs[1] = clean({"--yes", "--json", t_.root()}); });
    a.join();
    b.join();
  }
  std::uint64_t planned_total = 0, ok = 0, freed = 0;
  std::set<std::string> removed;
  for (const CliRun& run : runs) {
    ASSERT_TRUE(run.status == 0 || run.status == 1) << run.err;
    const nlohmann::json j = nlohmann::json::parse(run.out);
    // An empty plan is printed alone: nothing was removed.
    const nlohmann::json& plan = j.contains("plan") ? j["plan"] : j;
    planned_total += plan["total_count"].get<std::uint64_t>();
    std::set<std::string> failed;
    if (j.contains("report")) {
      ok += j["report"]["ok"].get<std::uint64_t>();
      freed += j["report"]["freed_bytes"].get<std::uint64_t>();
      for (const auto& f : j["report"]["failed"]) failed.insert(f["path"].get<std::string>());
    }
    for (const auto& d : plan["dirs"]) {
      const std::string path = d["path"].get<std::string>();
      if (failed.count(path) == 0) {
        EXPECT_TRUE(removed.insert(path).second) << "twice: " << path;
      }
    }
  }
  // One planned everything, the other, once the first was done, nothing.
  EXPECT_EQ(planned_total, static_cast<std::uint64_t>(kFolders));
  EXPECT_EQ(ok, static_cast<std::uint64_t>(kFolders));
  EXPECT_EQ(removed.size(), static_cast<std::size_t>(kFolders));
  EXPECT_EQ(freed, static_cast<std::uint64_t>(kFolders) * 20 * 5);
  EXPECT_EQ(history().size(), 1u);  // the run that found nothing left removed nothing
}

}  // namespace
}  // namespace trovella::engine
