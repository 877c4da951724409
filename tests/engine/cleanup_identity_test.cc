// A cleanup removes exactly what the scan showed, on every platform: names
// shown lossily resolved to the one entry they stand for, cleanups bound to
// the scanned root, a root id that refuses another folder, and paths that
// name no folder of their own. The refusal texts of our own are the same
// everywhere; an operating-system refusal is the text of the platform's own
// code (as is the text for a NUL byte, which each platform words its way).
// A row that needs what a file system here cannot make (wine makes no links
// and no names that are not valid UTF-16) is left out there, and said.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cleanup_cases.h"
#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "engine/walk/identity.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::capture;
using testing::check_all;
using testing::kFffd;
using testing::kLinks;
using testing::kLossy;
using testing::kPlain;
using testing::os_codes;
using testing::possible;
using testing::TempTree;

constexpr char kSep = TempTree::kSep;

std::string os_text(platform::ErrorCode code) {
  return platform::error_text(code);
}

TEST(CleanupIdentity, NamesAreResolvedAsTheScanShowedThem) {
  TempTree t;
  t.file("elsewhere/node_modules/keep", 9);
  t.dir("lone");
  // A real U+FFFD in a name: the text a cleanup sends is matched against the
  // listing, which finds this one entry.
  t.file(std::string("exact/b") + kFffd + "x/node_modules/f", 4);
  t.file("exact/other/node_modules/f", 1);
  if (testing::lossy_names_possible()) {
    // Two folders with one text.
    t.file("two/caf\xe9/node_modules/f", 7000);
    t.file(std::string("two/caf") + kFffd + "/node_modules/f", 10);
    // A lone lossy folder, above and at the end of the path.
    t.file("lone/b\xe9ta/node_modules/f", 3);
    t.file("end/x/nm\xff/f", 4);
    // Two look-alikes at the end of the path.
    t.file("end2/d\xff/f", 5);
    t.file("end2/d\xfe/f", 6);
    // Look-alikes: a lossy folder and a link whose real name is its lossy text.
    t.file("la/caf\xe9/node_modules/f", 7000);
    if (testing::links_possible())
      t.link(std::string("la/caf") + kFffd, t.native("elsewhere").string());
  }

  // The scan shows each name as the text that a cleanup then sends.
  auto exact = run_scan(capture(), t.path("exact"), {});
  ASSERT_TRUE(exact.ok());
  std::map<std::string, std::string> shown;
  for (const auto& d : exact.value().dirs) shown[d.path] = d.project;
  EXPECT_EQ(shown, (std::map<std::string, std::string>{
                       {t.path(std::string("exact/b") + kFffd + "x/node_modules"),
                        std::string("b") + kFffd + "x/node_modules"},
                       {t.path("exact/other/node_modules"), "other/node_modules"}}));
  if (testing::lossy_names_possible()) {
    auto lone = run_scan(capture(), t.path("lone"), {});
    ASSERT_TRUE(lone.ok());
    ASSERT_EQ(lone.value().dirs.size(), 1u);
    EXPECT_EQ(lone.value().dirs[0].path, t.path(std::string("lone/b") + kFffd + "ta/node_modules"));
    EXPECT_EQ(lone.value().dirs[0].project, std::string("b") + kFffd + "ta/node_modules");
  }

  const std::string la = t.path(std::string("la/caf") + kFffd + "/node_modules");
  const std::string amb =
      std::string("ambiguous name: 2 entries are shown as \"caf") + kFffd + "\"";
  const std::vector<testing::CleanupCase> cases = {
      {"look-alike link", kLossy | kLinks, la, std::nullopt, amb, 0, {"elsewhere", "la"}, ""},
      {"look-alike link, root-bound",
       kLossy | kLinks,
       la,
       t.path("la"),
       amb,
       0,
       {"elsewhere", "la"},
       ""},
      {"two folders, one text",
       kLossy,
       t.path(std::string("two/caf") + kFffd + "/node_modules"),
       t.path("two"),
       amb,
       0,
       {"two"},
       ""},
      {"no entry matches",
       kPlain,
       t.path(std::string("lone/zz") + kFffd + "/node_modules"),
       std::nullopt,
       os_text(os_codes().not_found),
       0,
       {"lone"},
       ""},
      {"the exact name holding U+FFFD",
       kPlain,
       t.path(std::string("exact/b") + kFffd + "x/node_modules"),
       t.root(),
       "",
       4,
       {"exact/other"},
       std::string("exact/b") + kFffd + "x/node_modules"},
      {"lone lossy folder",
       kLossy,
       t.path(std::string("lone/b") + kFffd + "ta/node_modules"),
       t.path("lone"),
       "",
       3,
       {},
       "lone/b\xe9ta/node_modules"},
      {"lossy last component",
       kLossy,
       t.path(std::string("end/x/nm") + kFffd),
       std::nullopt,
       "",
       4,
       {},
       "end/x/nm\xff"},
      {"look-alikes at the end",
       kLossy,
       t.path(std::string("end2/d") + kFffd),
       std::nullopt,
       std::string("ambiguous name: 2 entries are shown as \"d") + kFffd + "\"",
       0,
       {"end2"},
       ""},
  };
  check_all(t, cases);

  // With the look-alike link gone, the name stands for one folder again.
  if (possible(kLossy | kLinks)) fs::remove(t.native(std::string("la/caf") + kFffd));
  check_all(t, {{"look-alike gone",
                 kLossy | kLinks,
                 la,
                 t.path("la"),
                 "",
                 7000,
                 {"elsewhere"},
                 "la/caf\xe9/node_modules"}});
}

TEST(CleanupIdentity, ARootBoundCleanupStaysBeneathItsRoot) {
  TempTree t;
  t.file("elsewhere/node_modules/keep", 9);
  t.file("r/a/node_modules/f", 5);
  t.file("r/b/node_modules/f", 6);
  t.file("r/c/node_modules/f", 4);
  t.file("other/node_modules/f", 7);
  if (testing::links_possible()) {
    t.link("lr", t.native("r").string());
    // The scan found r/sw/app/node_modules; then app was swapped for a link.
    t.file("r/sw/app-moved/node_modules/f", 8);
    t.link("r/sw/app", t.native("elsewhere").string());
  }

  const std::string r = t.path("r");
  const std::string outside = "not inside the scanned folder " + r;
  const std::vector<testing::CleanupCase> cases = {
      {"parent swapped for a link",
       kLinks,
       t.path("r/sw/app/node_modules"),
       r,
       outside + ": app is a link or a mount point",
       0,
       {"elsewhere", "r/sw"},
       ""},
      {"another folder", kPlain, t.path("other/node_modules"), r, outside, 0, {"other"}, ""},
      {"up and out", kPlain, t.path("r/../other/node_modules"), r, outside, 0, {"other"}, ""},
      {"the root itself", kPlain, r, r, outside, 0, {"r"}, ""},
      {"the root itself, with a separator at its end", kPlain, r + kSep, r, outside, 0, {"r"}, ""},
      {"inside", kPlain, t.path("r/c/node_modules"), r, "", 4, {"r/b"}, "r/c/node_modules"},
      {"a root spelled with a separator at its end",
       kPlain,
       t.path("r/a/node_modules"),
       r + kSep,
       "",
       5,
       {"r/b"},
       "r/a/node_modules"},
      {"a root that is a link, as the scan followed it",
       kLinks,
       t.path("lr/b/node_modules"),
       t.path("lr"),
       "",
       6,
       {"r/sw", "other"},
       "r/b/node_modules"},
      {"a missing root",
       kPlain,
       t.path("nothing/x/node_modules"),
       t.path("nothing"),
       os_text(os_codes().not_found),
       0,
       {"r"},
       ""},
  };
  check_all(t, cases);
}

// The root's text may name another folder by cleanup time: a link flipped
// by a deploy, a parent swapped for a link, the root moved away and another
// moved into its place. With the scan's root_id every path is refused and
// nothing anywhere is touched; put back, the scanned folder is cleaned.
TEST(CleanupIdentity, ARootThatIsAnotherFolderNowIsRefusedByItsId) {
  struct Swap {
    const char* what;
    unsigned needs;
    std::string root;                             // as scanned and sent
    std::function<void(const TempTree&)> change;  // what happens after the scan
    std::function<void(const TempTree&)> undo;    // and puts it back
  };
  const auto relink = [](const TempTree& t, const std::string& rel, const std::string& to) {
    fs::remove(t.native(rel));
    t.link(rel, to);
  };
  const std::vector<Swap> swaps = {
      {"a link at the root flipped", kLinks, "app/current",
       [&](const TempTree& t) { relink(t, "app/current", "releases/v2"); },
       [&](const TempTree& t) { relink(t, "app/current", "releases/v1"); }},
      {"a parent of the root swapped for a link", kLinks, "p/app",
       [](const TempTree& t) {
         fs::rename(t.native("p"), t.native("p-old"));
         t.link("p", "q");
       },
       [](const TempTree& t) {
         fs::remove(t.native("p"));
         fs::rename(t.native("p-old"), t.native("p"));
       }},
      {"the root moved away and another moved in", kPlain, "app/releases/v1",
       [](const TempTree& t) {
         fs::rename(t.native("app/releases/v1"), t.native("app/releases/v1-old"));
         fs::rename(t.native("app/releases/v2"), t.native("app/releases/v1"));
       },
       [](const TempTree& t) {
         fs::rename(t.native("app/releases/v1"), t.native("app/releases/v2"));
         fs::rename(t.native("app/releases/v1-old"), t.native("app/releases/v1"));
       }},
  };
  for (const Swap& swap : swaps) {
    if (!possible(swap.needs)) {
      std::cout << "left out here (this file system cannot make links): " << swap.what << "\n";
      continue;
    }
    TempTree t;
    t.file("app/releases/v1/node_modules/OLD", 4);
    t.file("app/releases/v2/node_modules/LIVE", 5);
    t.file("p/app/node_modules/OLD", 4);
    t.file("q/app/node_modules/LIVE", 5);
    if (swap.needs & kLinks) t.link("app/current", "releases/v1");
    const std::string root = t.path(swap.root);
    auto scanned = run_scan(capture(), root, {});
    ASSERT_TRUE(scanned.ok()) << swap.what;
    ASSERT_EQ(scanned.value().dirs.size(), 1u) << swap.what;
    const std::string id = scanned.value().root_id;
    const std::string listed = scanned.value().dirs[0].path;

    swap.change(t);
    const auto before = testing::snapshot(t.native());
    DeleteReport r = run_delete(capture(), {listed, root + kSep + "other"}, root, id);
    EXPECT_EQ(r.ok, 0u) << swap.what;
    ASSERT_EQ(r.failed.size(), 2u) << swap.what;
    for (const auto& f : r.failed) {
      EXPECT_EQ(f.error, "the scanned folder " + root + " has changed since the scan; scan again")
          << swap.what;
    }
    EXPECT_EQ(testing::snapshot(t.native()), before) << swap.what;

    // Back in its place, the scanned folder is cleaned, and only it.
    swap.undo(t);
    DeleteReport done = run_delete(capture(), {listed}, root, id);
    EXPECT_EQ(done.ok, 1u) << swap.what;
    EXPECT_EQ(done.freed_bytes, 4u) << swap.what;
    EXPECT_FALSE(testing::exists(listed)) << swap.what;
    EXPECT_TRUE(t.exists("app/releases/v2/node_modules/LIVE")) << swap.what;
    EXPECT_TRUE(t.exists("q/app/node_modules/LIVE")) << swap.what;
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
      // The parts after the folder's device and inode.
      {root, "1:2:b", "not the id of a scanned folder: 1:2:b"},
      {root, "1:2:b-1", "not the id of a scanned folder: 1:2:b-1"},
      {root, "1:2:g5:b6", "not the id of a scanned folder: 1:2:g5:b6"},
      {root, "1:2:b1:b1", "not the id of a scanned folder: 1:2:b1:b1"},
      {root, "1:2:x5", "not the id of a scanned folder: 1:2:x5"},
      {root, "1:2:f0123", "not the id of a scanned folder: 1:2:f0123"},
      {root, "1:2:g5:", "not the id of a scanned folder: 1:2:g5:"},
  };
  for (const Bad& b : bad) {
    DeleteReport r = run_delete(capture(), {path}, b.root, b.id);
    ASSERT_EQ(r.failed.size(), 1u) << b.id;
    EXPECT_EQ(r.failed[0].error, b.error);
  }
  EXPECT_TRUE(t.exists("r/node_modules/f"));
}

// A root's identity as text, every part it may hold, and back; the old
// form (device and inode alone) reads as an identity without further parts.
TEST(CleanupIdentity, RootIdsReadBackAsWritten) {
  platform::RootId full(platform::DirId{66306, 2});
  full.birth = 1799125464057942432u;
  full.generation = 4294967295u;
  full.volume = 18446744073709551615u;
  full.file_id = std::make_pair(0x0123456789abcdefu, 0xfedcba9876543210u);
  const std::string text = platform::text_of_root_id(full);
  EXPECT_EQ(text,
            "66306:2:b1799125464057942432:g4294967295:v18446744073709551615"
            ":f0123456789abcdeffedcba9876543210");
  EXPECT_EQ(platform::root_id_of_text(text), full);
  platform::RootId part(platform::DirId{1, 2});
  part.generation = 7;
  EXPECT_EQ(platform::root_id_of_text("1:2:g7"), part);
  EXPECT_EQ(platform::root_id_of_text("1:2"), platform::RootId(platform::DirId{1, 2}));
  // A part the noted identity holds must be there now and equal; one it
  // does not hold is not asked.
  EXPECT_TRUE(platform::same_root(platform::DirId{1, 2}, part));
  EXPECT_TRUE(platform::same_root(part, part));
  platform::RootId other = part;
  other.generation = 8;
  EXPECT_FALSE(platform::same_root(part, other));
  EXPECT_FALSE(platform::same_root(part, platform::RootId(platform::DirId{1, 2})));
  EXPECT_FALSE(platform::same_root(part, std::nullopt));
}

// Paths that name no folder of their own, or none at all, are refused by
// the removal itself, whatever else is asked; nothing is touched.
TEST(CleanupIdentity, PathsThatNameNoFolderOfTheirOwn) {
  TempTree t;
  t.file("file", 3);
  t.file("d/x", 1);
  const testing::OsCodes& codes = os_codes();
  struct Bad {
    const char* what;
    std::string path;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"missing", t.path("missing"), os_text(codes.not_found)},
      {"a missing folder on the way", t.path("no/such/dir"), os_text(codes.no_parent)},
      {"a file", t.path("file"), os_text(codes.not_directory)},
      {"a NUL byte", t.path("d") + std::string("\0x", 2), codes.nul_text},
      {"ending in ..", t.path("d/.."), os_text(codes.bad_name)},
      {"ending in .", t.path("d/."), os_text(codes.bad_name)},
      {"ending in .. and a separator", t.path("d/..") + kSep, os_text(codes.bad_name)},
      {"empty", "", os_text(codes.empty)},
  };
  for (const Bad& b : bad) EXPECT_EQ(testing::removal_error(b.path), b.error) << b.what;
  EXPECT_EQ(testing::read(t.path("file")), "xxx");
  EXPECT_TRUE(t.exists("d/x"));

  // A file-system root alone: made of the tree itself where the platform can,
  // so that a removal that went ahead would show on the tree and nowhere else.
  t.file("probe", 2);
  const std::optional<std::string> at_root = testing::with_tree_as_fs_root(
      t, [](const std::string& fs_root) { return testing::removal_error(fs_root); });
  if (at_root) {
    EXPECT_EQ(*at_root, os_text(codes.busy));
  } else {
    std::cout << "left out here (no file-system root can be made of a tree): the root alone\n";
  }
  EXPECT_TRUE(t.exists("probe"));
  EXPECT_TRUE(t.exists("d/x"));
}

}  // namespace
}  // namespace trovella::engine
