// The threads the process's scans may have: what the system lets it start,
// asked once, and oneTBB's pool limited to it once for the whole process.
#pragma once

#include <cstddef>

namespace trovella::engine {

// The most measuring walks at once (see platform::walk_budget).
inline constexpr std::size_t kMostWalks = 64;

// What a scan may start: measuring walks (oneTBB's pool and the scan's own
// thread) and discovery's read-ahead helpers.
struct ThreadShare {
  std::size_t walks = 1;    // at most, whatever the descriptors allow
  std::size_t helpers = 0;  // read-ahead threads, one fewer than the processors
};

// The share for this process: helpers first (one fewer than
// platform::processors_usable()), then walks, never more threads together
// than the system let the process start when first asked. oneTBB ends the
// program when it cannot start a worker it counted on, so its pool is also
// limited here, once, to the walks: a limit per scan would be the
// process's anyway, and two scans at once would both run at the smaller.
[[nodiscard]] ThreadShare thread_share();

}  // namespace trovella::engine
