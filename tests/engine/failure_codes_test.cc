// Failures as values: every kind of error keeps its kind through the
// system's code it carries, and each cleanup failure gets its stable code
// beside its text, the same on every platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/walk/identity.h"
#include "fault_hook.h"
#include "tree.h"

namespace trovella::engine {
namespace {

using platform::Error;
using platform::ErrorKind;
using platform::PathView;
using platform::SeamCall;
using testing::ScopedFaultHook;
using testing::TempTree;

// The loop relies on kNone being the first kind, kOther the last, and the values between them
// having no gaps. A kind added between them is covered without a change here. The round trip also
// shows that no two kinds share a code, since a shared one could come back as only one of them.
TEST(FailureCodes, EveryKindComesBackFromItsCode) {
  for (auto k = static_cast<int>(ErrorKind::kNone); k <= static_cast<int>(ErrorKind::kOther); ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    const Error e = Error::of(kind);
    EXPECT_EQ(e.kind(), kind) << k;
    EXPECT_EQ(Error::native(e.code()).kind(), kind) << k << ": code " << e.code();
    EXPECT_EQ(Error::native(e.code()), e) << k;
  }
}

TEST(FailureCodes, EachCleanupFailureCarriesItsCode) {
  TempTree t;
  t.file("r/file", 3);
  t.file("r/a/node_modules/f", 4);
  t.file("other/node_modules/f", 5);
  const std::string r = t.path("r");
  // The real identity of r, read from the open directory. The later deletions pass it with the
  // root, so they get past the identity check and reach the removal where the hooks act.
  const std::string id = platform::text_of_dir_id(
      *platform::dir_id(*platform::open_dir(t.native("r"), platform::Follow::kYes)));
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> root;
    std::optional<std::string> root_id;
    std::string code;
  };
  // The NUL case gives its length because a string built from the bare literal would end at the
  // NUL. The folder outside the root exists, so its refusal is not for being missing. The id 1:1
  // is accepted as an id and found not to match, giving root_changed, while x is no id at all and
  // gives other.
  const std::vector<Case> cases = {
      {"missing", t.path("r/missing"), std::nullopt, std::nullopt, "not_found"},
      {"a folder on the way missing", t.path("r/no/such"), std::nullopt, std::nullopt, "not_found"},
      {"a file", t.path("r/file"), std::nullopt, std::nullopt, "not_directory"},
      {"a NUL byte", r + std::string("\0x", 2), std::nullopt, std::nullopt, "invalid_path"},
      {"ending in ..", t.path("r/a/.."), std::nullopt, std::nullopt, "invalid_path"},
      {"empty", "", std::nullopt, std::nullopt, "invalid_path"},
      {"outside the root", t.path("other/node_modules"), r, std::nullopt, "outside_root"},
      {"the root changed", t.path("r/a/node_modules"), r, "1:1", "root_changed"},
      {"an id without its root", t.path("r/a/node_modules"), std::nullopt, id, "other"},
      {"an id no scan gives", t.path("r/a/node_modules"), r, "x", "other"},
  };
  for (const Case& c : cases) {
    // One path per run, so the single failure belongs to this case. The size is asserted before
    // the first element is read.
    const DeleteReport report = run_delete(testing::capture(), {c.path}, c.root, c.root_id);
    ASSERT_EQ(report.failed.size(), 1u) << c.what;
    EXPECT_EQ(report.failed[0].code, c.code) << c.what << ": " << report.failed[0].error;
  }
  // Three of the cases name this very folder; each must be refused before anything in it is
  // removed.
  EXPECT_TRUE(t.exists("r/a/node_modules/f"));

  // What the system says while removing, put there by a hook: its code,
  // and a file held by another program says so in the text.
  struct Injected {
    ErrorKind kind;
    std::string code;
  };
  // Two kinds share the code in_use, but only kInUse adds the advice to close the file; kBusy
  // keeps the plain text.
  for (const Injected& i : std::vector<Injected>{{ErrorKind::kDenied, "denied"},
                                                 {ErrorKind::kInUse, "in_use"},
                                                 {ErrorKind::kBusy, "in_use"},
                                                 {ErrorKind::kChanged, "changed"},
                                                 {ErrorKind::kUnchecked, "unchecked"},
                                                 {ErrorKind::kOther, "other"}}) {
    // Only the removal call fails, so the checks of path, root and id run for real. As nothing is
    // removed, the folder is still there for the next round, and the hook ends with each round.
    ScopedFaultHook hook([&](SeamCall call, PathView) {
      return call == SeamCall::kRemove ? Error::of(i.kind) : Error();
    });
    const DeleteReport report = run_delete(testing::capture(), {t.path("r/a/node_modules")}, r, id);
    ASSERT_EQ(report.failed.size(), 1u) << i.code;
    EXPECT_EQ(report.failed[0].code, i.code);
    const std::string said = Error::of(i.kind).text();
    EXPECT_EQ(report.failed[0].error,
              i.kind == ErrorKind::kInUse
                  ? said + ": a file is in use by another program; close it and try again"
                  : said);
  }

  // Out of descriptors even after waiting: that path and every one after it.
  {
    ScopedFaultHook hook([&](SeamCall call, PathView) {
      return call == SeamCall::kRemove ? Error::of(ErrorKind::kExhausted) : Error();
    });
    // The second path needs a removal of its own, yet it must be reported with the same code
    // instead of being dropped from the report.
    const DeleteReport report =
        run_delete(testing::capture(), {t.path("r/a/node_modules"), t.path("r/a")}, r, id);
    ASSERT_EQ(report.failed.size(), 2u);
    EXPECT_EQ(report.failed[0].code, "too_few_descriptors");
    EXPECT_EQ(report.failed[1].code, "too_few_descriptors");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(report.failed[1].error.rfind("too few file descriptors: ", 0), 0u)
        << report.failed[1].error;
  }
  EXPECT_TRUE(t.exists("r/a/node_modules/f"));
  // With the hooks gone the same path, root and id succeed, which shows that the failures above
  // came from the injected errors and not from the arguments.
  const DeleteReport done = run_delete(testing::capture(), {t.path("r/a/node_modules")}, r, id);
  EXPECT_TRUE(done.failed.empty());
}

}  // namespace
}  // namespace trovella::engine
