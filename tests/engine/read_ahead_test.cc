// When discovery reads ahead: only while listings come slowly, as from a disk.
#include "engine/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>

namespace trovella::engine {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Listings noted until the pace says `ahead`; how many it took (0: never
// within `most`).
int until(ListingPace& pace, std::chrono::steady_clock::duration took, bool ahead, int most) {
  for (int n = 1; n <= most; ++n) {
    pace.note(took);
    if (pace.read_ahead() == ahead) return n;
  }
  return 0;
}

TEST(ListingPace, ReadsAheadOnlyWhileListingsComeSlowly) {
  ListingPace pace;
  EXPECT_FALSE(pace.read_ahead());
  // From the cache (7 us each): never.
  EXPECT_EQ(until(pace, microseconds(7), true, 1000), 0);
  // From a disk (80 us each): within a few listings, and it stays so with
  // some of them cached among the rest.
  EXPECT_GT(until(pace, microseconds(80), true, 10), 0);
  for (int i = 0; i < 300; ++i) {
    pace.note(microseconds(i % 3 == 0 ? 6 : 60));
    EXPECT_TRUE(pace.read_ahead()) << i;
  }
  // Back in the cache: it stops within a few dozen.
  EXPECT_GT(until(pace, microseconds(7), false, 80), 0);
  // One folder of thousands of entries among cached ones starts it only
  // for a while.
  pace.note(milliseconds(8));
  EXPECT_TRUE(pace.read_ahead());
  EXPECT_GT(until(pace, microseconds(7), false, 150), 0);
}

}  // namespace
}  // namespace trovella::engine
