// The window of open directories of a deep walk: a level closed and opened
// again must be the directory it was.
#include "engine/walk/dir_stack.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/platform/fs.h"
#include "tree.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

using platform::PathString;
using testing::TempTree;

// A level that a deep walk closed is reopened by name and must be the
// directory it was: one renamed away and replaced meanwhile is refused.
TEST(DirStack, RefusesALevelSwappedWhileItWasClosed) {
  TempTree t;
  t.dir("a/b/c/d");
  platform::DirStack dirs(*platform::open_dir(t.native(), platform::Follow::kYes), 2);
  for (const char* name : {"a", "b", "c", "d"}) {
    const PathString native = platform::to_native(name);
    auto child = platform::open_subdir(**dirs.dir(dirs.depth() - 1), native);
    ASSERT_TRUE(child) << name;
    dirs.push(std::move(*child), native);
  }
  // Levels 1 and 2 (a, b) were closed to keep the window at 2.
  fs::rename(t.native("a"), t.native("a-moved"));
  t.dir("a");
  EXPECT_EQ(dirs.dir(1).error().kind(), platform::ErrorKind::kChanged);
  // Put back, it is the same directory again.
  fs::remove(t.native("a"));
  fs::rename(t.native("a-moved"), t.native("a"));
  const auto again = dirs.dir(1);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(*again, nullptr);
}

// A closed level given back its directory opened some other way (removal
// goes up through "..") takes only the directory it was: another one is
// refused and the level stays closed, to be reopened by name.
TEST(DirStack, TakesBackOnlyTheDirectoryALevelWas) {
  TempTree t;
  t.dir("a/b/c");
  t.dir("other");
  platform::DirStack dirs(*platform::open_dir(t.native(), platform::Follow::kYes), 1);
  for (const char* name : {"a", "b", "c"}) {
    const PathString native = platform::to_native(name);
    auto child = platform::open_subdir(**dirs.dir(dirs.depth() - 1), native);
    ASSERT_TRUE(child) << name;
    dirs.push(std::move(*child), native);
  }
  ASSERT_FALSE(dirs.is_open(2));
  EXPECT_EQ(dirs.reopen_as(2, *platform::open_dir(t.native("other"), platform::Follow::kNo)),
            platform::Error::of(platform::ErrorKind::kChanged));
  EXPECT_FALSE(dirs.is_open(2));
  ASSERT_EQ(dirs.reopen_as(2, *platform::open_dir(t.native("a/b"), platform::Follow::kNo)),
            platform::Error());
  ASSERT_TRUE(dirs.is_open(2));
  EXPECT_EQ(platform::dir_id(**dirs.dir(2)),
            platform::dir_id(*platform::open_dir(t.native("a/b"), platform::Follow::kNo)));
}

}  // namespace
}  // namespace trovella::engine
