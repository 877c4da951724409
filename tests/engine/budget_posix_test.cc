// How a scan shares the descriptors free between its stages.
#include "engine/walk/budget.h"

#include <gtest/gtest.h>

namespace trovella::engine {
namespace {

TEST(WalkBudget, NeverMoreDescriptorsThanFreeWhateverTheCores) {
  for (unsigned cores : {1u, 2u, 16u, 64u, 1024u}) {
    for (std::size_t free = 12; free < 600; ++free) {
      const platform::WalkBudget b = platform::walk_budget(free, cores);
      EXPECT_LE(platform::descriptors_held(b), free) << cores << " cores, " << free << " free";
      EXPECT_GE(b.walks, 1u);
      EXPECT_LE(b.walks, std::min<std::size_t>(4 * cores, 64));
    }
    const platform::WalkBudget wide = platform::walk_budget(20000, cores);
    EXPECT_EQ(wide.walks, std::min<std::size_t>(4 * cores, 64));
    EXPECT_EQ(wide.walk_window, 32u);
    EXPECT_EQ(wide.discovery_window, 32u);
    EXPECT_EQ(wide.read_ahead, 256u);
  }
}

}  // namespace
}  // namespace trovella::engine
