// The command line as a script sees it: its exit status when the report
// cannot be written, and the names it refuses to look for, however given.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "tree_posix.h"

namespace trovella::engine {
namespace {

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

}  // namespace
}  // namespace trovella::engine
