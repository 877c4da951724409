// How recent a found folder and its project are, through the command line
// on trees that read as old ones do (aged_posix.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "aged_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

using testing::AgedTree;
using testing::cli;
using testing::now_seconds;
using testing::set_mtime;
using testing::TempTree;

// The scan report's folders by path below `root`.
std::map<std::string, nlohmann::json> scanned(const std::string& root,
                                              std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"scan"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(root);
  const testing::CliRun run = cli(args);
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, nlohmann::json> out;
  const auto report = nlohmann::json::parse(run.out, nullptr, false);
  if (report.is_discarded()) return out;
  for (const auto& d : report["dirs"])
    out[d["path"].get<std::string>().substr(root.size() + 1)] = d;
  return out;
}

#define NEED_AGED(tree) \
  if (!(tree).ok()) GTEST_SKIP() << "an aged tree needs root, mkfs.ext4, debugfs and a loop mount"

// On a tree untouched for years a folder is as new as its newest entry or
// itself; what is moved into it, or copied in with its old times, makes it
// new, though its own modification time is old: its status changed now.
TEST(FolderAge, NewestIsTheLatestModificationOrStatusChange) {
  TempTree t;
  const std::string s = t.dir("src");
  t.file("src/r/web/package.json", 1);
  t.file("src/r/web/node_modules/a", 10);
  t.file("src/r/web/node_modules/deep/own", 10);
  t.file("src/r/rs/Cargo.toml", 1);
  t.file("src/r/rs/target/big", 10);
  t.file("src/r/rs/target/debug/x", 10);
  t.file("src/r/js/package.json", 1);
  t.file("src/r/js/dist/assets/app.js", 10);
  t.file("src/r/js/dist/b.js", 10);
  t.file("src/r/old.js", 10);
  t.file("src/r/oldpkg/index.js", 10);
  t.file("src/r/py/m.py", 1);
  t.file("src/r/py/__pycache__/m.pyc", 1);
  testing::date_tree(s, 1400000000);
  set_mtime(s + "/r/web/node_modules/deep/own", 1700000000);  // deep down
  set_mtime(s + "/r/rs/target/big", 1500000000);
  set_mtime(s + "/r/rs/target", 1650000000);  // the folder itself
  set_mtime(s + "/r/js/dist/b.js", 1610000000);
  set_mtime(s + "/r/old.js", 1550000000);
  AgedTree aged(s, t.path("m"));
  NEED_AGED(aged);
  const std::string m = t.path("m/r");

  auto dirs = scanned(m);
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(dirs["web/node_modules"]["newest"], 1700000000);
  EXPECT_EQ(dirs["py/__pycache__"]["newest"], 1400000000);
  EXPECT_EQ(dirs["rs/target"]["newest"], 1650000000);
  EXPECT_EQ(dirs["js/dist"]["newest"], 1610000000);

  // A file from 2019 moved in a minute ago, one copied in with its times,
  // and a folder moved in (only its own status changes).
  const std::int64_t before = now_seconds();
  fs::rename(m + "/old.js", m + "/js/dist/assets/old.js");
  fs::rename(m + "/oldpkg", m + "/rs/target/debug/oldpkg");
  fs::copy_file(m + "/rs/Cargo.toml", m + "/web/node_modules/deep/Cargo.toml");
  set_mtime(m + "/web/node_modules/deep/Cargo.toml", 1400000000);
  dirs = scanned(m);
  EXPECT_GE(dirs["js/dist"]["newest"], before);
  EXPECT_GE(dirs["web/node_modules"]["newest"], before);
  EXPECT_GE(dirs["rs/target"]["newest"], before);
  EXPECT_EQ(dirs["py/__pycache__"]["newest"], 1400000000);
}

// `git ARGS` in `dir`, quietly, with a fixed author; true when it worked.
bool git(const std::string& dir, const std::string& args) {
  return std::system(("git -C '" + dir +
                      "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " +
                      args + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// A project's last activity is the newest of the folder's own change, the
// project file that vouched for it, the project folder and its git
// repository's index, HEAD and logs/HEAD; `active_from` names the winner,
// the folder itself on a tie.
TEST(ProjectActivity, TheNewestOfFolderProjectFileProjectFolderAndGit) {
  TempTree t;
  const std::string s = t.dir("src");
  for (const char* rel :
       {"web/package.json", "web/node_modules/x.js", "web/src.js", "old/package.json",
        "old/node_modules/y.js", "lib/package.json", "lib/node_modules/z.js", "app/Cargo.toml",
        "app/target/a", "py/mod.py", "py/__pycache__/mod.pyc"}) {
    t.file(std::string("src/") + rel, 3);
  }
  for (const char* repo : {"web", "old"}) {
    ASSERT_TRUE(git(s + "/" + repo, "init -q") && git(s + "/" + repo, "add package.json") &&
                git(s + "/" + repo, "commit -q -m one"));
  }
  const std::int64_t old = now_seconds() - 2 * 365 * testing::kDay;
  testing::date_tree(s, old);
  AgedTree aged(s, t.path("m"));
  NEED_AGED(aged);
  const std::string m = t.path("m");

  const std::int64_t before = now_seconds();
  set_mtime(m + "/web/src.js", before);
  ASSERT_TRUE(git(m + "/web", "add src.js"));  // the index written today
  set_mtime(m + "/lib/package.json", before);  // the project file edited
  t.file("m/app/notes.txt", 1);                // the project folder changed
  auto dirs = scanned(m);
  ASSERT_EQ(dirs.size(), 5u);
  struct Want {
    const char* path;
    bool recent;
    const char* from;
  };
  for (const Want w :
       {Want{"web/node_modules", true, "git"}, Want{"lib/node_modules", true, "project file"},
        Want{"app/target", true, "project folder"}, Want{"old/node_modules", false, "folder"},
        Want{"py/__pycache__", false, "folder"}}) {
    const nlohmann::json& d = dirs[w.path];
    EXPECT_EQ(d["newest"], old) << w.path;
    if (w.recent) {
      EXPECT_GE(d["active"], before) << w.path;
    } else {
      EXPECT_EQ(d["active"], old) << w.path;
    }
    EXPECT_EQ(d["active_from"], w.from) << w.path;
  }
}

// A keep mark inside a found folder, or in any folder from the root down to
// it, keeps it, whatever the mark is; one deeper inside, or of another
// name, does not. A FIFO is never opened (the scan would wait for a writer).
TEST(KeepMark, InsideOrAboveWhateverItIs) {
  TempTree t;
  for (const char* p :
       {"a/node_modules/x", "b/node_modules/x", "c/node_modules/x", "d/node_modules/x",
        "grp/e/node_modules/x", "f/node_modules/sub/x", "g/node_modules/x"}) {
    t.file(p, 1);
    t.file(std::string(p).substr(0, std::string(p).find('/')) + "/package.json", 1);
  }
  t.file("grp/e/package.json", 1);
  t.file("a/node_modules/.trovella-keep", 0);
  fs::create_symlink("/nowhere", t.path("b/.trovella-keep"));
  ASSERT_EQ(mkfifo(t.path("c/.trovella-keep").c_str(), 0644), 0);
  t.dir("d/.trovella-keep");
  t.file("grp/.trovella-keep", 0);
  t.file("f/node_modules/sub/.trovella-keep", 0);
  t.file("g/.trovella-keepx", 0);
  auto dirs = scanned(t.root());
  ASSERT_EQ(dirs.size(), 7u);
  for (const auto& [path, kept] :
       std::vector<std::pair<std::string, bool>>{{"a/node_modules", true},
                                                 {"b/node_modules", true},
                                                 {"c/node_modules", true},
                                                 {"d/node_modules", true},
                                                 {"grp/e/node_modules", true},
                                                 {"f/node_modules", false},
                                                 {"g/node_modules", false}}) {
    EXPECT_EQ(dirs[path]["kept"], kept) << path;
  }

  // One at the root keeps everything below it.
  t.file(".trovella-keep", 0);
  for (const auto& [path, d] : scanned(t.root())) EXPECT_EQ(d["kept"], true) << path;
}

}  // namespace
}  // namespace trovella::engine
