// Failures put between two calls of the file-system seam with a FaultHook:
// whichever call of a cleanup fails, the cleanup says so.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/walk/resolve.h"
#include "fault_hook.h"
#include "tree.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::ErrorKind;
using platform::PathString;
using platform::PathView;
using platform::SeamCall;
using testing::ScopedFaultHook;
using testing::TempTree;

// One run per call of a cleanup: the k-th call fails, until a run makes
// fewer than k calls and so removes the tree. The failing call's error is
// what the cleanup reports, whichever it was; a cleanup that stopped never
// reports success, and never removes the folder it works from.
TEST(Faults, AFailureAtAnyStepOfACleanupIsReported) {
  struct Case {
    const char* name;
    bool root_bound;
    int levels;  // below the removed folder; more than a removal keeps open
  };
  const Error injected = Error::of(ErrorKind::kDenied);
  for (const Case c : {Case{"unbound", false, 3}, Case{"root-bound, by id", true, 3},
                       Case{"deeper than the open window", false, 40}}) {
    int steps = 0;
    for (int k = 1;; ++k) {
      TempTree t;
      std::string rel = "r/p/node_modules";
      for (int i = 0; i < c.levels; ++i) {
        rel += "/d" + std::to_string(i);
        t.file(rel + "/f", 3);
      }
      if (testing::links_possible()) t.link("r/p/node_modules/link", t.path("r/p"));
      const std::string path = t.path("r/p/node_modules");
      const std::string root = t.path("r");
      const auto id = platform::dir_id(*platform::open_dir(t.native("r"), platform::Follow::kYes));
      int calls = 0;
      platform::RemoveResult result;
      {
        ScopedFaultHook hook([&](SeamCall, PathView) { return ++calls == k ? injected : Error(); });
        result = c.root_bound ? platform::remove_tree(path, root, id) : platform::remove_tree(path);
      }
      if (calls < k) {
        EXPECT_FALSE(result.failed()) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
        steps = calls;
        break;
      }
      ASSERT_EQ(result.error, injected) << c.name << ", call " << k;
      ASSERT_EQ(result.refusal, platform::Refusal::kNone) << c.name << ", call " << k;
      EXPECT_TRUE(fs::is_directory(t.path("r/p"))) << c.name << ", call " << k;
    }
    // Each level was opened, listed and removed: every one a step that failed once.
    EXPECT_GT(steps, 3 * c.levels) << c.name;
  }
}

// A path that stops half-way (an error of where the removal is, not of one
// entry alone) says what it removed before it stopped (its
// files are removed before its subdirectories are entered), apart from
// freed_bytes, which counts whole folders only; what it did not reach, and
// what lies beside it, stays.
TEST(Faults, APathThatStopsHalfWaySaysWhatItRemoved) {
  TempTree t;
  t.file("p/node_modules/a", 100);
  t.file("p/node_modules/b", 200);
  t.file("p/node_modules/sub/c", 7);
  t.file("p/node_modules/sub/d/e", 9);
  t.file("p/src/main", 5);
  t.file("q/target/f", 40);
  const PathString stuck = platform::to_native("c");
  ScopedFaultHook hook([&](SeamCall call, PathView name) {
    return call == SeamCall::kRemove && name == stuck ? Error::of(ErrorKind::kChanged) : Error();
  });
  const DeleteReport r =
      run_delete(testing::capture(), {t.path("p/node_modules"), t.path("q/target")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].path, t.path("p/node_modules"));
  EXPECT_EQ(r.failed[0].error, Error::of(ErrorKind::kChanged).text());
  EXPECT_EQ(r.failed[0].removed_bytes, 300u);
  EXPECT_EQ(r.freed_bytes, 40u);
  EXPECT_EQ(r.ok, 1u);
  EXPECT_FALSE(t.exists("p/node_modules/a"));
  EXPECT_FALSE(t.exists("p/node_modules/b"));
  EXPECT_EQ(testing::read(t.path("p/node_modules/sub/c")), std::string(7, 'x'));
  EXPECT_EQ(testing::read(t.path("p/src/main")), std::string(5, 'x'));
  // A path refused before anything was removed says 0.
  const DeleteReport refused = run_delete(testing::capture(), {t.path("p/nowhere")});
  ASSERT_EQ(refused.failed.size(), 1u);
  EXPECT_EQ(refused.failed[0].removed_bytes, 0u);
}

// Which failures let the removal go on: those of the entry alone; any of
// where the removal is (a folder changed, descriptors gone, a mount that
// cannot be told) stops the path where it is.
TEST(Faults, OnlyAnEntrysOwnFailureLetsTheRemovalGoOn) {
  struct Case {
    ErrorKind kind;
    bool goes_on;
  };
  for (const Case c :
       {Case{ErrorKind::kDenied, true}, Case{ErrorKind::kInUse, true}, Case{ErrorKind::kBusy, true},
        Case{ErrorKind::kChanged, false}, Case{ErrorKind::kExhausted, false},
        Case{ErrorKind::kUnchecked, false}, Case{ErrorKind::kOther, false}}) {
    TempTree t;
    const std::string found = testing::thousand_files(t);
    const PathString stuck = platform::to_native("f5");  // one in each package
    // The first f5 met fails every time it is asked (a port may try an
    // entry in use again), until another entry is removed after it.
    bool failing = false, past = false;
    DeleteReport r;
    {
      ScopedFaultHook hook([&](SeamCall call, PathView name) {
        if (call != SeamCall::kRemove || past) return Error();
        if (name == stuck) {
          failing = true;
          return Error::of(c.kind);
        }
        past = failing;
        return Error();
      });
      r = run_delete(testing::capture(), {found});
    }
    const Error error = Error::of(c.kind);
    ASSERT_EQ(r.failed.size(), 1u) << error.text();
    EXPECT_EQ(r.failed[0].error.rfind(error.text(), 0), 0u) << r.failed[0].error;
    const std::set<std::string> left = testing::left_in(found);
    if (c.goes_on) {
      ASSERT_TRUE(r.failed[0].blocked) << error.text();
      EXPECT_EQ(r.failed[0].blocked->count, 1u);
      EXPECT_EQ(left.size(), 3u) << error.text() << ": the package, lib and f5";
    } else {
      EXPECT_FALSE(r.failed[0].blocked) << error.text();
      EXPECT_GT(left.size(), 100u) << error.text() << " did not stop the path";
    }
  }
}

// A stop that comes while a folder is being removed lets that folder go
// whole and leaves the ones after it untouched, counted, with no event.
TEST(Faults, AStoppedCleanupEndsAfterTheFolderItIsRemoving) {
  TempTree t;
  for (const char* p : {"a", "b", "c", "d"}) {
    for (int i = 0; i < 5; ++i) t.file(std::string(p) + "/node_modules/f" + std::to_string(i), 10);
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const PathString at = platform::to_native("f2");
  int removals = 0;
  ScopedFaultHook hook([&](SeamCall call, PathView name) {
    // Half-way through the second folder.
    if (call == SeamCall::kRemove && name == at && ++removals == 2) stop->store(true);
    return Error();
  });
  auto emitter = testing::capture();
  const DeleteReport r = run_delete(emitter,
                                    {t.path("a/node_modules"), t.path("b/node_modules"),
                                     t.path("c/node_modules"), t.path("d/node_modules")},
                                    std::nullopt, std::nullopt, stop);
  EXPECT_EQ(r.ok, 2u);
  EXPECT_EQ(r.freed_bytes, 100u);
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(r.cancelled, 2u);
  EXPECT_FALSE(t.exists("a/node_modules"));
  EXPECT_FALSE(t.exists("b/node_modules"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(t.exists("c/node_modules/f" + std::to_string(i)));
    EXPECT_TRUE(t.exists("d/node_modules/f" + std::to_string(i)));
  }
  EXPECT_EQ(emitter->events("delete").size(), 2u);
  EXPECT_NE(to_json(r).find(R"("failed":[],"cancelled":2)"), std::string::npos) << to_json(r);
}

}  // namespace
}  // namespace trovella::engine
