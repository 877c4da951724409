// How the walks share the process's descriptors (budget.cc says how the
// shares add up); portable, on the seam alone.
#pragma once

#include <cstddef>
#include <string>

#include "engine/platform/fs.h"

namespace trovella::platform {

// Listings read ahead and not yet used, over the whole walk, at most:
// bounds memory and open descriptors whatever the shape of the tree.
inline constexpr std::size_t kMaxReadAhead = 256;

// How a scan shares the descriptors it may open, so that it never asks for
// more than the process has, whatever the core count: each part's own
// figures, with the descriptors each may hold at most.
struct WalkBudget {
  std::size_t discovery_window = 1;  // levels of discovery's DirStack
  std::size_t read_ahead = 0;        // listings read ahead (each up to 2)
  std::size_t held_parents = 0;      // found folders that keep their parent open
  // Discovery's walks at once, sharing the tree out, where the share of
  // its window and read-ahead gives each a window of its own (each window
  // + 3: the level it is entering, the directory its part starts from, one
  // part it gave away); one walk has discovery_window and the read-ahead.
  std::size_t discovery_walks = 1;
  std::size_t discovery_walk_window = 1;
  std::size_t walks = 1;        // measuring walks at once: four per core, at most 64
  std::size_t walk_window = 1;  // levels of each walk's DirStack (each walk window + 2)
};
// The budget for `free` descriptors (descriptors_free()) on `cores` cores.
[[nodiscard]] WalkBudget walk_budget(std::size_t free, unsigned cores);
// walk_budget() for this process now.
[[nodiscard]] WalkBudget walk_budget();
// The fewest free descriptors a scan, or a cleanup, can work with: below
// them it fails at once rather than wait for more.
[[nodiscard]] std::size_t scan_descriptors_needed();
[[nodiscard]] std::size_t removal_descriptors_needed();
// The refusal of a walk that cannot have the descriptors it needs:
// "too few file descriptors: FREE free, at least NEEDED needed".
[[nodiscard]] std::string too_few_descriptors_text(std::size_t free, std::size_t needed);
// Windows (DirStack levels) of the walks outside a scan's stages, from the
// descriptor limit: removal's and the git step's. budget.cc says how all
// the shares add up.
[[nodiscard]] std::size_t removal_window();
[[nodiscard]] std::size_t tracked_window();
// The git step's walks at once, each holding `window` levels and four more,
// for `free` descriptors on `cores` cores: at least one, at most one per
// core; two or more only where all of them fit.
[[nodiscard]] std::size_t tracked_walks(std::size_t free, std::size_t window, unsigned cores);

}  // namespace trovella::platform
