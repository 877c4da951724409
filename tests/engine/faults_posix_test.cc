// Swaps and listings put between two calls of the file-system seam with a
// FaultHook, deterministically, at each step of a cleanup in turn.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/platform/fs.h"
#include "engine/records.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "engine/walk/resolve.h"
#include "fault_hook.h"
#include "tree.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::PathView;
using platform::SeamCall;
using testing::CaptureEmitter;
using testing::ScopedFaultHook;
using testing::snapshot;
using testing::TempTree;

// At each step of a cleanup in turn, the directory that step is about to
// open or remove is swapped for a link to a folder outside, which holds
// the same names: whatever the step, nothing outside is touched. Swapping
// the root is tried only where the scan's id binds it, and components above
// the removed folder only where the cleanup is bound to its root: elsewhere
// they resolve as the system resolves them, by design.
TEST(SwapSteps, ADirectorySwappedForALinkAtAnyStepNeverLeadsOutside) {
  struct Case {
    const char* name;
    bool root_bound;
    bool by_id;
  };
  for (const Case c : {Case{"unbound", false, false}, Case{"root-bound", true, false},
                       Case{"root-bound, by id", true, true}}) {
    std::set<SeamCall> swapped_at;
    int steps = 0;
    for (int k = 1;; ++k) {
      TempTree t;
      for (const char* rel : {"outside/f", "outside/a/f", "outside/sub/g", "outside/d/h",
                              "outside/p/node_modules/a/f", "outside/node_modules/f"}) {
        t.file(rel, 7);
      }
      const auto before = snapshot(t.path("outside"));
      t.file("r/p/node_modules/a/f", 1);
      t.file("r/p/node_modules/a/sub/g", 1);
      t.file("r/p/node_modules/a/sub/d/h", 1);
      t.file("r/p/node_modules/b/f", 1);
      const std::string root = t.path("r");
      const std::string path = t.path("r/p/node_modules");
      const auto id = platform::dir_id(*platform::open_dir(root, platform::Follow::kYes));
      std::map<std::string, std::string> victims = {{"node_modules", path},
                                                    {"a", path + "/a"},
                                                    {"sub", path + "/a/sub"},
                                                    {"d", path + "/a/sub/d"},
                                                    {"b", path + "/b"}};
      if (c.root_bound) victims["p"] = t.path("r/p");
      if (c.by_id) victims[root] = root;

      int seen = 0;
      bool swapped = false;
      ScopedFaultHook hook([&](SeamCall call, PathView name) {
        const auto v = victims.find(std::string(name));
        if (swapped || v == victims.end() || ++seen != k) return Error();
        swapped = true;
        swapped_at.insert(call);
        EXPECT_EQ(rename(v->second.c_str(), (v->second + ".moved").c_str()), 0);
        EXPECT_EQ(symlink(t.path("outside").c_str(), v->second.c_str()), 0);
        return Error();
      });
      const platform::RemoveResult r =
          c.root_bound ? platform::remove_tree(path, root, *id) : platform::remove_tree(path);
      ASSERT_EQ(snapshot(t.path("outside")), before) << c.name << ", step " << k;
      if (!swapped) {
        EXPECT_FALSE(r.failed()) << c.name;
        steps = k - 1;
        break;
      }
    }
    // Every directory was a victim before being opened and before being removed.
    EXPECT_GE(steps, 10) << c.name;
    EXPECT_TRUE(swapped_at.count(SeamCall::kOpenToRemove)) << c.name;
    EXPECT_TRUE(swapped_at.count(SeamCall::kRemove)) << c.name;
    if (c.root_bound) {
      EXPECT_TRUE(swapped_at.count(SeamCall::kOpenSubdir)) << c.name;
    }
    if (c.by_id) {
      EXPECT_TRUE(swapped_at.count(SeamCall::kOpenDir)) << c.name;
    }
  }
}

// Some file systems list every entry without its type: the reader finds
// the type out itself, and scans and cleanups come out as from typed
// listings, links still never followed.
TEST(SwapSteps, ListingsWithoutTypesGiveTheSameScanAndCleanup) {
  TempTree t;
  t.file("outside/keep", 5);
  t.file("r/p/node_modules/f", 10);
  t.file("r/p/node_modules/sub/g", 20);
  t.link("r/p/node_modules/out", t.path("outside"));
  t.link("r/q/node_modules", t.path("outside"));
  t.file("r/p/src/main.js", 3);
  const auto outside = snapshot(t.path("outside"));
  auto scan = [&] {
    auto result = run_scan(std::make_shared<CaptureEmitter>(), t.path("r"), {});
    EXPECT_TRUE(result.ok());
    return result.ok() ? to_json(result.value()) : std::string();
  };
  const std::string typed = scan();
  ASSERT_NE(typed.find("node_modules"), std::string::npos);
  platform::RemoveResult removed;
  {
    ScopedFaultHook hook(nullptr, /*hide_types=*/true);
    EXPECT_EQ(scan(), typed);
    removed = platform::remove_tree(t.path("r/p/node_modules"));
  }
  EXPECT_FALSE(removed.failed());
  EXPECT_EQ(removed.freed, 30u);
  EXPECT_FALSE(fs::exists(t.path("r/p/node_modules")));
  EXPECT_EQ(snapshot(t.path("outside")), outside);
}

// A lossy name is matched only on a listing read to its end: one that
// breaks off after the first look-alike is the listing's error, and neither
// look-alike is touched, whether it is the last component or one on the way.
TEST(SwapSteps, ALookAlikeInTheUnreadPartOfABrokenListingIsNeverMissed) {
  TempTree t;
  t.file("r/m\xfe/node_modules/f", 3);
  t.file("r/m\xff/node_modules/f", 4);
  const std::string lossy = std::string("m") + testing::kFffd;
  const std::string broken = Error::of(platform::ErrorKind::kOther).text();
  for (const std::string& path : {t.path("r/" + lossy), t.path("r/" + lossy + "/node_modules")}) {
    for (const bool bound : {false, true}) {
      int given = 0;
      ScopedFaultHook hook(nullptr);
      hook.end_listings([&](PathView name) {
        if (name.size() != 2 || name[0] != 'm') return Error();
        return ++given > 1 ? Error::of(platform::ErrorKind::kOther) : Error();
      });
      const DeleteReport r = bound ? run_delete(testing::capture(), {path}, t.path("r"))
                                   : run_delete(testing::capture(), {path});
      ASSERT_EQ(r.failed.size(), 1u) << path;
      EXPECT_EQ(r.failed[0].error, broken) << path;
      EXPECT_EQ(r.failed[0].code, "other") << path;
      EXPECT_EQ(given, 2) << path;
    }
  }
  EXPECT_TRUE(t.exists("r/m\xfe/node_modules/f"));
  EXPECT_TRUE(t.exists("r/m\xff/node_modules/f"));
  // Read to its end, the same listing finds both.
  const DeleteReport r = run_delete(testing::capture(), {t.path("r/" + lossy)});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].code, "ambiguous");
  EXPECT_EQ(r.failed[0].error, "ambiguous name: 2 entries are shown as \"" + lossy + "\"");
}

}  // namespace
}  // namespace trovella::engine
