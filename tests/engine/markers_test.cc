// The table of tools against the built-in names.
#include "engine/markers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/scan.h"

namespace trovella::engine {
namespace {

// A built-in name no tool makes could never be vouched for by a project,
// and a name the table knows that is no built-in one would never be asked.
TEST(Markers, EveryBuiltInNameHasAToolAndTheTableNoOtherName) {
  std::vector<std::string> table = vouchable_names();
  std::vector<std::string> built_in = default_targets();
  std::sort(table.begin(), table.end());
  std::sort(built_in.begin(), built_in.end());
  EXPECT_EQ(table, built_in);
}

}  // namespace
}  // namespace trovella::engine
