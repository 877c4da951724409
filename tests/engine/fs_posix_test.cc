// The lossy text of POSIX names (bytes that are not UTF-8) and the texts of
// errno values.
#include <gtest/gtest.h>

#include "engine/platform/fs.h"

namespace trovella::engine {
namespace {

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

}  // namespace
}  // namespace trovella::engine
