// Which found folders hold files git tracks, on real repositories. The
// count never stalls or swells a scan: hostile
// repositories (FIFOs where git keeps its files, a huge index) through the
// real command line, and a found folder thousands of levels deep. Split
// indexes count as git lists them, and an index that cannot be read says so
// rather than passing for "nothing tracked".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

// git, run in `dir`, with an identity of its own.
void git(const std::string& dir, const std::string& args) {
  const std::string cmd =
      "git -C '" + dir +
      "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args +
      " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// `tracked` of each folder of a scan, by its path below `base`.
std::map<std::string, std::uint64_t> tracked_of(const std::string& json, const std::string& base) {
  std::map<std::string, std::uint64_t> out;
  const nlohmann::json report = nlohmann::json::parse(json);
  for (const auto& d : report["dirs"]) {
    out[d["path"].get<std::string>().substr(base.size() + 1)] = d["tracked"].get<std::uint64_t>();
  }
  return out;
}

// The folders of a scan whose `tracked_unknown` is true, by path below `base`.
std::set<std::string> unknown_of(const std::string& json, const std::string& base) {
  std::set<std::string> out;
  const nlohmann::json report = nlohmann::json::parse(json);
  for (const auto& d : report["dirs"]) {
    if (d["tracked_unknown"].get<bool>())
      out.insert(d["path"].get<std::string>().substr(base.size() + 1));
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
    std::set<std::string> unknown;              // the folders whose count is not known
  };
  // Every root also holds a sound repository, whose count must stay right.
  const std::string good = "good";
  const std::vector<Case> cases = {
      {"the root's index a FIFO",
       repo("r", "dist/a src/b") + " && rm r/.git/index && mkfifo r/.git/index",
       "r",
       {{"dist", 0}},
       {"dist"}},
      {"the index of a repository above the root a FIFO",
       repo("up", "sub/dist/a") + " && rm up/.git/index && mkfifo up/.git/index",
       "up/sub",
       {{"dist", 0}},
       {"dist"}},
      {"config a FIFO, which is never read",
       repo("c", "dist/a dist/b src/c") + " && rm c/.git/config && mkfifo c/.git/config",
       "c",
       {{"dist", 2}},
       {}},
      {"an [include] naming a FIFO, never read",
       repo("i", "dist/a src/c") + " && mkfifo i/fifo && printf '[include]\\n\\tpath = ../fifo\\n' "
                                   ">> i/.git/config",
       "i",
       {{"dist", 1}},
       {}},
      {"a .git file leading to a repository whose index is a FIFO",
       repo("store", "dist/a") +
           " && rm store/.git/index && mkfifo store/.git/index && "
           "mkdir -p w/dist && echo x > w/dist/a && echo \"gitdir: $PWD/store/.git\" > w/.git",
       "w",
       {{"dist", 0}},
       {"dist"}},
      {"a .git file leading to a sound repository, relative",
       repo("s2", "dist/a dist/b") + " && mkdir -p w2/dist && mv s2/.git w2/real.git && "
                                     "echo 'gitdir: real.git' > w2/.git",
       "w2",
       {{"dist", 2}},
       {}},
      {"a clone whose index is a FIFO inside a found folder",
       repo("p/build", "x y") + " && rm p/build/.git/index && mkfifo p/build/.git/index",
       "p",
       {{"build", 0}},
       {"build"}},
      // A ".git" that leads to no readable repository: git refuses to work
      // there, so what it tracks is not known.
      {".git itself a FIFO", "mkdir -p f/dist && mkfifo f/.git", "f", {{"dist", 0}}, {"dist"}},
      {"a .git file naming a repository moved away",
       "mkdir -p g/dist && echo 'gitdir: /nonexistent/moved/.git' > g/.git",
       "g",
       {{"dist", 0}},
       {"dist"}},
      {"a .git file naming a folder that is no repository",
       "mkdir -p g/dist g/plain && echo 'gitdir: plain' > g/.git",
       "g",
       {{"dist", 0}},
       {"dist"}},
      {"an empty .git file", "mkdir -p g/dist && : > g/.git", "g", {{"dist", 0}}, {"dist"}},
      {"a .git file of garbage",
       "mkdir -p g/dist && printf 'not a gitfile\\n' > g/.git",
       "g",
       {{"dist", 0}},
       {"dist"}},
      {"a 2 GiB .git file",
       "mkdir -p g/dist && truncate -s 2G g/.git",
       "g",
       {{"dist", 0}},
       {"dist"}},
      // A sparse index lists a folder outside the cone as one entry, "dist/",
      // for the files below it: how many is not in the index.
      {"a sparse index's directory",
       repo("sp", "dist/a dist/b src/c") +
           " && git -C sp sparse-checkout init --cone --sparse-index && "
           "git -C sp sparse-checkout set src && git -C sp sparse-checkout reapply && "
           "mkdir -p sp/dist/out sp/src/build && echo x > sp/dist/out/y",
       "sp",
       {{"dist", 0}, {"src/build", 0}},
       {"dist"}},
      {"a 2 GiB sparse index",
       repo("h", "dist/a") + " && truncate -s 2G h/.git/index",
       "h",
       {{"dist", 0}},
       {"dist"}},
      {"a split index whose shared index is a FIFO",
       repo("s", "dist/a") + " && git -C s update-index --split-index && cd s/.git && "
                             "for f in sharedindex.*; do rm $f && mkfifo $f; done",
       "s",
       {{"dist", 0}},
       {"dist"}},
      {"a split index whose shared index is gone",
       repo("s", "dist/a") + " && git -C s update-index --split-index && rm s/.git/sharedindex.*",
       "s",
       {{"dist", 0}},
       {"dist"}},
      {"a split index whose shared index is 2 GiB",
       repo("s", "dist/a") + " && git -C s update-index --split-index && "
                             "truncate -s 2G s/.git/sharedindex.*",
       "s",
       {{"dist", 0}},
       {"dist"}},
      {"a repository without an index: nothing tracked, and that is known",
       "mkdir -p n/dist && git -C n init -q",
       "n",
       {{"dist", 0}},
       {}},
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
    EXPECT_EQ(unknown_of(run.out, root), c.unknown) << c.what;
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

// What git lists below `folder` of the repository `r`: the distinct paths of
// the files (no gitlinks) in its index; nullopt when git cannot read it.
std::optional<std::uint64_t> git_count(const std::string& r, const std::string& folder) {
  FILE* out =
      popen(("git -C '" + r + "' ls-files -s -- '" + folder + "' 2>/dev/null").c_str(), "r");
  if (!out) return std::nullopt;
  std::set<std::string> files;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    const std::string l(line);
    const auto tab = l.find('\t');
    if (tab != std::string::npos && l.compare(0, 6, "160000") != 0) {
      files.insert(l.substr(tab + 1));
    }
  }
  if (pclose(out) != 0) return std::nullopt;
  return files.size();
}

// Each found folder's `tracked` and `tracked_unknown`, by path below `r`.
std::map<std::string, std::pair<std::uint64_t, bool>> scanned(const std::string& r) {
  std::map<std::string, std::pair<std::uint64_t, bool>> out;
  auto result = run_scan(std::make_shared<CaptureEmitter>(), r, {"dist"});
  if (!result.ok()) return out;
  for (const auto& d : result.value().dirs) {
    out[d.path.substr(r.size() + 1)] = {d.tracked, d.tracked_unknown};
  }
  return out;
}

const std::string kGit = "git -c user.name=t -c user.email=t@example.com ";

// A split index counts as git lists it, per folder: the shared index's
// entries less those deleted, each replaced one once (as a file or not, as
// its replacement says), and the entries added, whatever the format and
// hash. Every case leaves a split index (a link to a shared index).
TEST(TrackedSplitIndex, EachFolderCountsWhatGitLists) {
  const std::string files = "dist/a dist/b dist/sub/c lib/dist/d lib/dist/e src/f";
  // Changes kept in the split index rather than folded into a new shared
  // one, and file times in the past, so that no entry is racily clean.
  const std::string changes =
      "echo y > dist/a && echo n > dist/new && touch -d @1700000100 dist/a dist/new && "
      "git add dist/a dist/new && git rm -q --cached dist/b lib/dist/d";
  struct Case {
    const char* what;
    std::string init;   // options of git init
    std::string setup;  // shell, run in the repository after the first commit
  };
  const std::vector<Case> cases = {
      {"just split", "", "git update-index --split-index"},
      {"entries deleted, replaced and added", "", "git update-index --split-index && " + changes},
      {"core.splitIndex, with a commit on top", "",
       "git config core.splitIndex true && git rm -q dist/b && echo y > lib/dist/e && "
       "echo n > lib/dist/n && git add -A && " +
           kGit + "commit -q -m two"},
      {"format 4", "",
       "git update-index --index-version 4 && git update-index --split-index && " + changes},
      {"SHA-256", "--object-format=sha256", "git update-index --split-index && " + changes},
      {"a file replaced by a submodule", "",
       "git update-index --split-index && git update-index --cacheinfo "
       "160000,0123456789012345678901234567890123456789,dist/a"},
  };
  for (const Case& c : cases) {
    TempTree t;
    const std::string r = t.dir("r");
    sh(r, "git -c init.defaultBranch=main init -q " + c.init +
              " && git config splitIndex.maxPercentChange 100 && for f in " + files +
              "; do mkdir -p $(dirname $f) && echo x > $f; done && "
              "find . -path ./.git -prune -o -exec touch -h -d @1700000000 {} + && git add . && " +
              kGit + "commit -q -m one && " + c.setup + " && ls .git/sharedindex.*");
    if (HasFailure()) return;
    std::map<std::string, std::pair<std::uint64_t, bool>> want;
    for (const std::string folder : {"dist", "lib/dist"}) {
      const auto listed = git_count(r, folder);
      ASSERT_TRUE(listed) << c.what;
      want[folder] = {*listed, false};
    }
    EXPECT_EQ(scanned(r), want) << c.what;
  }
}

std::string be32_bytes(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// One EWAH bitmap as git stores it: its size in bits (unused on reading),
// the count of its words (`stated`, when it lies), the words, and the
// position of the last marker.
std::string ewah(const std::vector<std::uint64_t>& words,
                 std::optional<std::uint32_t> stated = {}) {
  std::string out = be32_bytes(0) + be32_bytes(stated.value_or(words.size()));
  for (std::uint64_t w : words) out += be32_bytes(w >> 32) + be32_bytes(w & 0xFFFFFFFF);
  return out + be32_bytes(0);
}

// A marker word: a run of `run` words all 0 or all 1, then `literals` words.
std::uint64_t marker(bool ones, std::uint64_t run, std::uint64_t literals) {
  return (ones ? 1 : 0) | (run << 1) | (literals << 33);
}

// `index`, the bytes of a split index, with its link extension's data after
// the shared index's hash made `rest` (or the whole of it, when `whole`).
std::string relinked(std::string index, const std::string& rest, bool whole) {
  const std::size_t at = index.find("link");
  if (at == std::string::npos) return index;
  const std::size_t size = static_cast<unsigned char>(index[at + 4]) << 24 |
                           static_cast<unsigned char>(index[at + 5]) << 16 |
                           static_cast<unsigned char>(index[at + 6]) << 8 |
                           static_cast<unsigned char>(index[at + 7]);
  const std::string payload = whole ? rest : index.substr(at + 8, 20) + rest;
  return index.substr(0, at + 4) + be32_bytes(payload.size()) + payload +
         index.substr(at + 8 + size);
}

// A link extension that git would refuse, or that reads past its end, gives
// "unknown", never a wrong count or a read out of bounds; each one git
// takes gives git's count. The shared index holds dist/f000 to dist/f129,
// src/a and src/b (132 entries); the split index replaces dist/f001 (its one
// entry with an empty name) and adds dist/new.
TEST(TrackedSplitIndex, ALinkGitWouldRefuseIsUnknown) {
  enum class Git : std::uint8_t { kReads, kRefuses, kOverreads };
  struct Case {
    const char* what;
    std::string link;  // after the shared index's hash
    Git git;
    bool whole = false;  // `link` is the extension's whole data, hash included
  };
  const std::uint64_t m = marker(false, 0, 1);  // one literal word follows
  const std::string replace_f001 = ewah({m, 1u << 1});
  const std::vector<Case> cases = {
      {"deletes dist/f002 as git wrote it", ewah({m, 1u << 2}) + replace_f001, Git::kReads},
      {"deletes nothing", ewah({0}) + replace_f001, Git::kReads},
      {"deletes a run of 64, then one more", ewah({marker(true, 1, 1), 1}) + replace_f001,
       Git::kReads},
      {"deletes the entry it replaces", ewah({m, 1u << 1}) + replace_f001, Git::kReads},
      {"deletes the entry after the last", ewah({marker(false, 2, 1), 1u << 4}) + replace_f001,
       Git::kRefuses},
      {"deletes a run past the last",
       ewah({marker(false, 1, 0), marker(true, 2, 0)}) + replace_f001, Git::kRefuses},
      {"more literal words than it has", ewah({marker(false, 0, 2), 1}) + replace_f001,
       Git::kOverreads},
      {"more words stated than there are", ewah({m, 1}, 3) + replace_f001, Git::kRefuses},
      {"bytes after the bitmaps", ewah({0}) + replace_f001 + "x", Git::kRefuses},
      {"two replaced, one replacement", ewah({0}) + ewah({m, 0b1010}), Git::kRefuses},
      {"none replaced: an entry without a path added", ewah({0}) + ewah({0}), Git::kRefuses},
      {"no bitmaps: an entry without a path added", "", Git::kRefuses},
      {"cut inside the second bitmap", ewah({0}) + replace_f001.substr(0, 10), Git::kRefuses},
      {"shorter than a hash", "0123456789", Git::kRefuses, true},
      {"names a shared index whose own hash differs",
       std::string(20, '\xab') + ewah({m, 1u << 2}) + replace_f001, Git::kRefuses, true},
  };
  TempTree t;
  const std::string r = t.dir("r");
  sh(r,
     "git -c init.defaultBranch=main init -q && git config splitIndex.maxPercentChange 100 && "
     "mkdir -p dist src && for i in $(seq -w 0 129); do echo $i > dist/f$i; done && "
     "echo a > src/a && echo b > src/b && "
     "find . -path ./.git -prune -o -exec touch -h -d @1700000000 {} + && git add . && " +
         kGit +
         "commit -q -m one && git update-index --split-index && echo y > dist/f001 && "
         "echo n > dist/new && touch -d @1700000100 dist/f001 dist/new && "
         "git add dist/f001 dist/new && git rm -q --cached dist/f002 && "
         "cp .git/sharedindex.* .git/sharedindex.$(printf 'ab%.0s' $(seq 20))");
  if (HasFailure()) return;
  const std::string index_path = r + "/.git/index";
  std::ifstream in(index_path, std::ios::binary);
  const std::string index((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(index.find("link"), std::string::npos);
  for (const Case& c : cases) {
    std::ofstream(index_path, std::ios::binary | std::ios::trunc)
        << relinked(index, c.link, c.whole);
    const auto listed = git_count(r, "dist");
    if (c.git == Git::kReads) {
      ASSERT_TRUE(listed) << c.what << ": git refuses it";
      EXPECT_EQ(scanned(r),
                (std::map<std::string, std::pair<std::uint64_t, bool>>{{"dist", {*listed, false}}}))
          << c.what;
    } else {
      if (c.git == Git::kRefuses) {
        EXPECT_FALSE(listed) << c.what << ": git reads it";
      }
      EXPECT_EQ(scanned(r),
                (std::map<std::string, std::pair<std::uint64_t, bool>>{{"dist", {0, true}}}))
          << c.what;
    }
  }
}

// As a user who may not read them: an index, a shared index, a git
// directory, or the git directory a ".git" file names. Each leaves its
// folders "unknown"; a sound repository beside them still counts.
TEST(TrackedUnknown, WhatAUserMayNotReadIsUnknownToThem) {
  TempTree t;
  chmod(t.root().c_str(), 0755);
  sh(t.root(), repo("sound", "dist/a dist/b") + " && " + repo("index", "dist/a") +
                   " && chmod 000 index/.git/index && " + repo("shared", "dist/a") +
                   " && git -C shared update-index --split-index && "
                   "chmod 000 shared/.git/sharedindex.* && " +
                   repo("gitdir", "dist/a") + " && chmod 700 gitdir/.git && " +
                   repo("private/store", "dist/a") +
                   " && chmod 700 private && mkdir -p linked/dist && "
                   "echo \"gitdir: $PWD/private/store/.git\" > linked/.git");
  if (HasFailure()) return;
  const std::string root = t.root();
  const std::map<std::string, std::pair<std::uint64_t, bool>> want = {
      {"sound/dist", {2, false}}, {"index/dist", {0, true}},  {"shared/dist", {0, true}},
      {"gitdir/dist", {0, true}}, {"linked/dist", {0, true}},
  };
  const int status = testing::run_as_nobody([&] {
    const auto got = scanned(root);
    if (got == want) return true;
    for (const auto& [path, v] : got) {
      std::fprintf(stderr, "%s: %llu %s\n", path.c_str(), static_cast<unsigned long long>(v.first),
                   v.second ? "unknown" : "known");
    }
    return false;
  });
  EXPECT_EQ(status, 0);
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

TEST(Tracked, FilesThatGitTracksBelowEachFoundFolder) {
  TempTree t;
  const std::string a = t.dir("a");
  git(a, "init -q");
  t.file("a/src/main.js", 1);
  t.file("a/dist/index.js", 1);  // a committed bundle
  t.file("a/dist/lib/util.js", 1);
  t.file("a/node_modules/x/index.js", 1);  // ignored, never added
  std::ofstream(t.path("a/.gitignore")) << "node_modules/\n";
  t.file("a/pkg/coverage/report.txt", 1);  // staged only
  git(a, "add src dist .gitignore");
  git(a, "commit -q -m one");
  git(a, "add pkg/coverage/report.txt");
  // A build folder that is itself a clone: its own files, and a nested one.
  const std::string clone = t.dir("a/build");
  git(clone, "init -q");
  t.file("a/build/x", 1);
  t.file("a/build/sub/y", 1);
  t.file("a/build/sub/z", 1);
  git(clone, "add .");
  git(clone, "commit -q -m one");
  const std::string nested = t.dir("a/build/sub/vendor");
  git(nested, "init -q");
  t.file("a/build/sub/vendor/v", 1);
  git(nested, "add v");
  t.file("plain/target/f", 1);  // outside any repository
  t.file("broken/.git", 3);     // a .git file that points nowhere
  t.file("broken/out/f", 1);
  t.file("broken/cache/.cache/.git", 3);
  t.dir("bare");
  git(t.path("bare"), "init -q --bare b.git");
  t.file("bare/b.git/out/f", 1);  // inside a bare repository, which has no work tree

  auto scanned = run_scan(std::make_shared<CaptureEmitter>(), t.root(), {});
  ASSERT_TRUE(scanned.ok());
  std::map<std::string, std::uint64_t> tracked;
  for (const auto& d : scanned.value().dirs)
    tracked[d.path.substr(t.root().size() + 1)] = d.tracked;
  const std::map<std::string, std::uint64_t> want = {
      {"a/dist", 2},       {"a/node_modules", 0}, {"a/pkg/coverage", 1},      {"a/build", 4},
      {"plain/target", 0}, {"broken/out", 0},     {"broken/cache/.cache", 0}, {"bare/b.git/out", 0},
  };
  EXPECT_EQ(tracked, want);

  // The same repository scanned from inside it, through a link to it and with
  // a relative root: the repository lies above the root, and the counts hold.
  fs::create_directory_symlink(t.path("a"), t.path("link"));
  testing::CwdGuard cwd(t.path("link/pkg"));
  for (const std::string& root : {t.path("link/pkg"), std::string(".."), std::string("../")}) {
    auto inside = run_scan(std::make_shared<CaptureEmitter>(), root, {});
    ASSERT_TRUE(inside.ok());
    std::map<std::string, std::uint64_t> counts;
    for (const auto& d : inside.value().dirs) counts[d.kind] += d.tracked;
    EXPECT_EQ(counts.at("coverage"), 1u) << root;
    if (root != t.path("link/pkg")) {
      EXPECT_EQ(counts.at("dist"), 2u) << root;
    }
  }
}

// Hundreds of found folders are counted in runs of the path order at once;
// every folder counts as one walk would count it, in a repository that spans
// the runs, beside it and outside any, and with the repository above the root.
TEST(TrackedRuns, ManyFoundFoldersCountAsOneWalkWould) {
  TempTree t;
  // In "big": p000/dist to p239/dist holding 1 to 3 tracked files each (and
  // one untracked); in "small": 60 folders of 2; in "plain": 40 untracked.
  sh(t.root(),
     "mkdir big small plain && git -C big init -q && git -C small init -q && "
     "for i in $(seq 0 239); do d=big/p$(printf %03d $i)/dist && mkdir -p $d && "
     "for k in $(seq 0 $((i % 3))); do echo x > $d/f$k; done && echo x > $d/loose; done && "
     "for i in $(seq -w 0 59); do mkdir -p small/q$i/out && echo x > small/q$i/out/a && "
     "echo x > small/q$i/out/b; done && "
     "for i in $(seq -w 0 39); do mkdir -p plain/z$i/target && echo x > plain/z$i/target/f; done "
     "&& "
     "git -C big add -- '*/dist/f*' && git -C small add .");
  std::map<std::string, std::uint64_t> want;
  for (int i = 0; i < 240; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "big/p%03d/dist", i);
    want[name] = static_cast<std::uint64_t>(i % 3 + 1);
  }
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "small/q%02d/out", i);
    want[name] = 2;
  }
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "plain/z%02d/target", i);
    want[name] = 0;
  }
  auto scanned = run_scan(std::make_shared<CaptureEmitter>(), t.root(), {});
  ASSERT_TRUE(scanned.ok());
  std::map<std::string, std::uint64_t> tracked;
  for (const auto& d : scanned.value().dirs) {
    tracked[d.path.substr(t.root().size() + 1)] = d.tracked;
    EXPECT_FALSE(d.tracked_unknown) << d.path;
  }
  EXPECT_EQ(tracked, want);

  // From inside "big": the repository lies above the root for every run.
  auto inside = run_scan(std::make_shared<CaptureEmitter>(), t.path("big"), {});
  ASSERT_TRUE(inside.ok());
  std::map<std::string, std::uint64_t> counts;
  for (const auto& d : inside.value().dirs)
    counts["big/" + d.path.substr(t.path("big").size() + 1)] = d.tracked;
  std::map<std::string, std::uint64_t> want_big(want.begin(), want.lower_bound("c"));
  EXPECT_EQ(counts, want_big);
}

}  // namespace
}  // namespace trovella::engine
