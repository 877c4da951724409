// The command line as a script sees it: the names it refuses to look for,
// however given.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tree_posix.h"

namespace trovella::engine {
namespace {

using testing::cli;
using testing::CliRun;
using testing::TempTree;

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
