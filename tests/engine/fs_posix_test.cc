// The POSIX seam's own: the lossy text of names (bytes that are not
// UTF-8), the texts of errno values, and what an open directory carries.
#include "engine/platform/fs.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "engine/platform/fs_posix_internal.h"
#include "tree_posix.h"

namespace trovella::engine {
namespace {

using testing::TempTree;

TEST(LossyText, InvalidSequencesBecomeOneReplacementEach) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"目录🎉", "目录🎉"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},             // overlong: each byte on its own
      {"\xED\xA0\x80", fffd + fffd + fffd},  // encoded surrogate
      {"\xF0\x9F\x98", fffd},                // truncated 4-byte sequence: one
      {"\xF0\x9F\x98"
       "x",
       fffd + "x"},
      {"\xE6\x97", fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::to_text_lossy(c.in), c.out) << c.in;
}

TEST(ErrorText, SystemMessageWithCode) {
  EXPECT_EQ(platform::error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::error_text(20), "Not a directory (os error 20)");
}

TEST(DirHandle, MovesKeepTheMountRootMark) {
  if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  TempTree t;
  t.dir("src");
  t.dir("mnt");
  ASSERT_EQ(mount(t.path("src").c_str(), t.path("mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  platform::Dir d = *platform::open_dir(t.path("mnt"), platform::Follow::kNo);
  ASSERT_TRUE(platform::DirAccess::mount_root(d) == platform::MountRoot::kYes);
  platform::Dir moved(std::move(d));
  EXPECT_TRUE(platform::DirAccess::mount_root(moved) == platform::MountRoot::kYes);
  platform::Dir assigned = *platform::open_dir(t.path("src"), platform::Follow::kNo);
  assigned = std::move(moved);
  EXPECT_TRUE(platform::DirAccess::mount_root(assigned) == platform::MountRoot::kYes);
  EXPECT_TRUE(assigned.is_open());
  assigned = platform::Dir();
  umount2(t.path("mnt").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace trovella::engine
