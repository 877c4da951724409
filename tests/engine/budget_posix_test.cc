// How a scan shares the descriptors free between its stages.
#include "engine/walk/budget.h"

#include <gtest/gtest.h>

namespace trovella::engine {
namespace {

// Descriptors a budget may hold at once, at most: discovery's start, window,
// the level it enters with its parent, two per listing read ahead and the
// parents held for measuring; each measuring walk's start, window and the
// level it enters.
std::size_t descriptors_held(const platform::WalkBudget& b) {
  return 1 + b.discovery_window + 2 + 2 * b.read_ahead + b.held_parents +
         b.walks * (b.walk_window + 2);
}

TEST(WalkBudget, NeverMoreDescriptorsThanFreeWhateverTheCores) {
  for (unsigned cores : {1u, 2u, 16u, 64u, 1024u}) {
    for (std::size_t free = 12; free < 600; ++free) {
      const platform::WalkBudget b = platform::walk_budget(free, cores);
      EXPECT_LE(descriptors_held(b), free) << cores << " cores, " << free << " free";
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

// The git step's walks, each its window and four more, fit beside the
// reserve of two whenever there are two or more.
TEST(WalkBudget, TheGitStepsWalksFitInWhatIsFree) {
  for (unsigned cores : {1u, 2u, 16u, 1024u}) {
    for (std::size_t window : {1u, 4u, 32u}) {
      for (std::size_t free = 5; free < 600; ++free) {
        const std::size_t walks = platform::tracked_walks(free, window, cores);
        EXPECT_GE(walks, 1u);
        EXPECT_LE(walks, std::max(1u, cores));
        if (walks > 1) {
          EXPECT_LE(walks * (window + 4) + 2, free) << cores << " cores, window " << window;
        }
      }
    }
  }
  EXPECT_EQ(platform::tracked_walks(20000, 32, 2), 2u);
}

}  // namespace
}  // namespace trovella::engine
