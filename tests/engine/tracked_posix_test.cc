// The count of files git tracks never stalls or swells a scan: hostile
// repositories (FIFOs where git keeps its files, a huge index) through the
// real command line, and a found folder thousands of levels deep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/scan.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::CaptureEmitter;
using testing::cli;
using testing::CliRun;
using testing::TempTree;

// The peak memory a scan here stays within, KiB: 64 MiB, four times that
// under AddressSanitizer, whose shadow memory and quarantine of freed blocks
// weigh on every figure. What is caught is far above either: hundreds of
// megabytes, or gigabytes.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakKiB = 4 * 64 * 1024;
#else
constexpr long kPeakKiB = 64 * 1024;
#endif

// `tracked` of each folder of a scan, by its path below `base`.
std::map<std::string, std::uint64_t> tracked_of(const std::string& json, const std::string& base) {
  std::map<std::string, std::uint64_t> out;
  const nlohmann::json report = nlohmann::json::parse(json);
  for (const auto& d : report["dirs"]) {
    out[d["path"].get<std::string>().substr(base.size() + 1)] = d["tracked"].get<std::uint64_t>();
  }
  return out;
}

void sh(const std::string& dir, const std::string& script) {
  const std::string cmd = "cd '" + dir + "' && { " + script + "; } >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

// A repository at `dir` with `files` committed.
std::string repo(const std::string& dir, const std::string& files) {
  return "mkdir -p " + dir + " && git -C " + dir + " -c init.defaultBranch=main init -q && (cd " +
         dir + " && for f in " + files +
         "; do mkdir -p $(dirname $f) && echo x > $f; done && git add . && git -c user.name=t "
         "-c user.email=t@example.com commit -q -m one)";
}

TEST(TrackedHostile, EveryScanFinishesWithTheRightCounts) {
  struct Case {
    const char* what;
    std::string setup;                          // shell, run in the tree
    std::string root;                           // scanned, below the tree
    std::map<std::string, std::uint64_t> want;  // by path below the root
  };
  // Every root also holds a sound repository, whose count must stay right.
  const std::string good = "good";
  const std::vector<Case> cases = {
      {"the root's index a FIFO",
       repo("r", "dist/a src/b") + " && rm r/.git/index && mkfifo r/.git/index",
       "r",
       {{"dist", 0}}},
      {"the index of a repository above the root a FIFO",
       repo("up", "sub/dist/a") + " && rm up/.git/index && mkfifo up/.git/index",
       "up/sub",
       {{"dist", 0}}},
      {"config a FIFO, which is never read",
       repo("c", "dist/a dist/b src/c") + " && rm c/.git/config && mkfifo c/.git/config",
       "c",
       {{"dist", 2}}},
      {"an [include] naming a FIFO, never read",
       repo("i", "dist/a src/c") + " && mkfifo i/fifo && printf '[include]\\n\\tpath = ../fifo\\n' "
                                   ">> i/.git/config",
       "i",
       {{"dist", 1}}},
      {"a .git file leading to a repository whose index is a FIFO",
       repo("store", "dist/a") +
           " && rm store/.git/index && mkfifo store/.git/index && "
           "mkdir -p w/dist && echo x > w/dist/a && echo \"gitdir: $PWD/store/.git\" > w/.git",
       "w",
       {{"dist", 0}}},
      {"a .git file leading to a sound repository, relative",
       repo("s2", "dist/a dist/b") + " && mkdir -p w2/dist && mv s2/.git w2/real.git && "
                                     "echo 'gitdir: real.git' > w2/.git",
       "w2",
       {{"dist", 2}}},
      {"a clone whose index is a FIFO inside a found folder",
       repo("p/build", "x y") + " && rm p/build/.git/index && mkfifo p/build/.git/index",
       "p",
       {{"build", 0}}},
      {".git itself a FIFO", "mkdir -p f/dist && mkfifo f/.git", "f", {{"dist", 0}}},
      {"a 2 GiB sparse index",
       repo("h", "dist/a") + " && truncate -s 2G h/.git/index",
       "h",
       {{"dist", 0}}},
  };
  for (const Case& c : cases) {
    TempTree t;
    sh(t.root(), c.setup);
    if (HasFailure()) return;
    const std::string root = t.path(c.root);
    sh(root, repo(good, "dist/a"));
    auto want = c.want;
    want[good + "/dist"] = 1;
    const CliRun run = cli({"scan", root});
    ASSERT_EQ(run.signal, 0) << c.what << ": killed, the scan stalled";
    ASSERT_EQ(run.status, 0) << c.what;
    EXPECT_EQ(tracked_of(run.out, root), want) << c.what;
    // Nothing of the sparse index is read: no allocation of its size.
    EXPECT_LT(run.max_rss, kPeakKiB) << c.what;
  }
}

// Every index git writes is read: formats 2, 3 (extended flags, here an
// intent-to-add) and 4 (compressed paths), SHA-256 repositories, names that
// are not ASCII or not UTF-8; a conflicted path counts once, whatever stages
// it has; a submodule is no file.
TEST(TrackedIndex, EveryFormatGitWritesIsRead) {
  // Names in UTF-8 and not, which git keeps as they are.
  const std::string files =
      "dist/a dist/sub/b dist/sub/longer-name-c src/d é/dist/ü caf\xe9/dist/x";
  struct Case {
    const char* what;
    std::string setup;  // shell, run in the repository after the first commit
    std::string init;   // options of git init
    std::uint64_t dist;
  };
  const std::string git = "git -c user.name=t -c user.email=t@example.com ";
  const std::vector<Case> cases = {
      {"format 2", "git update-index --index-version 2", "", 3},
      {"format 3", "echo n > dist/new && git add -N dist/new && git update-index --index-version 3",
       "", 4},
      {"format 4", "git update-index --index-version 4", "", 3},
      {"SHA-256", "", "--object-format=sha256", 3},
      {"an add/add conflict: stages 2 and 3 only",
       "git checkout -q -b other && echo 1 > dist/both && git add dist/both && " + git +
           "commit -q -m o && git checkout -q main && echo 2 > dist/both && git add dist/both && " +
           git + "commit -q -m m && ! " + git + "merge -q other",
       "", 4},
      {"a submodule",
       "git update-index --add --cacheinfo "
       "160000,0123456789012345678901234567890123456789,dist/sub/module",
       "", 3},
  };
  for (const Case& c : cases) {
    TempTree t;
    const std::string r = t.dir("r");
    sh(r, "git -c init.defaultBranch=main init -q " + c.init + " && for f in " + files +
              "; do mkdir -p $(dirname $f) && echo x > $f; done && git add . && " + git +
              "commit -q -m one && " + (c.setup.empty() ? "true" : c.setup));
    if (HasFailure()) return;
    auto scanned = run_scan(std::make_shared<CaptureEmitter>(), r, {"dist"});
    ASSERT_TRUE(scanned.ok()) << c.what;
    std::map<std::string, std::uint64_t> tracked;
    for (const auto& d : scanned.value().dirs) tracked[d.path.substr(r.size() + 1)] = d.tracked;
    const std::map<std::string, std::uint64_t> want = {
        {"dist", c.dist}, {"é/dist", 1}, {"caf\xEF\xBF\xBD/dist", 1}};
    EXPECT_EQ(tracked, want) << c.what;
  }
}

// Makes `levels` directories named `name`, one in the other, below `base`,
// and a file in a "node_modules" at the bottom; gives the path below `base`.
std::string deep_chain(const std::string& base, const std::string& name, int levels) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  std::string rel;
  for (int i = 0; i <= levels && fd >= 0; ++i) {
    const std::string n = i < levels ? name : "node_modules";
    mkdirat(fd, n.c_str(), 0755);
    const int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    rel += (rel.empty() ? "" : "/") + n;
  }
  if (fd >= 0) {
    close(openat(fd, "f", O_WRONLY | O_CREAT, 0644));
    close(fd);
  }
  return rel;
}

// One node_modules below 1,000 levels of 250-byte names, in a repository
// that tracks a file in it: its count is right, and the walk up from it
// keeps one name per level, not a path per ancestor (which took hundreds of
// megabytes here, and 3.6 GB at 3,000 levels).
TEST(TrackedDeep, AFolderThousandsOfLevelsDownIsCountedInFlatMemory) {
  TempTree t;
  const std::string r = t.dir("deep");
  const std::string rel = deep_chain(r, std::string(250, 'd'), 1000);
  ASSERT_TRUE(fs::is_directory(t.root() + "/deep/" + std::string(250, 'd')));
  // The path is too long for git to stat: the entry goes in by its text.
  sh(r, "git -c init.defaultBranch=main init -q && echo x > top && git add top");
  FILE* in = popen(("git -C '" + r + "' update-index --add --index-info").c_str(), "w");
  ASSERT_NE(in, nullptr);
  std::fprintf(in, "100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\t%s/f\n", rel.c_str());
  ASSERT_EQ(pclose(in), 0);

  const CliRun run = cli({"scan", t.root()});
  ASSERT_EQ(run.signal, 0);
  ASSERT_EQ(run.status, 0);
  const auto tracked = tracked_of(run.out, t.root());
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_TRUE(tracked.begin()->first == "deep/" + rel) << "the path differs";
  EXPECT_EQ(tracked.begin()->second, 1u);
  EXPECT_LT(run.max_rss, kPeakKiB) << "KiB at the peak";
}

}  // namespace
}  // namespace trovella::engine
