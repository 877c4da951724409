// Sums of sizes that never wrap round.
#pragma once

#include <cstdint>

namespace trovella::platform {

// a + b, or the largest value when the sum does not fit: sums of sizes (a
// tree's, a scan's, a cleanup's) stop at 16 EiB rather than wrap round to a
// small figure, as two sparse files of 8 EiB would.
[[nodiscard]] constexpr std::uint64_t add_sizes(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace trovella::platform
