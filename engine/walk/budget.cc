// How the walks share the process's descriptors, all in one place.
// Portable, on the seam alone.
//
// A scan shares the descriptors free when it starts (descriptors_free(): the
// limit less those open then), less a reserve for whatever else the program
// opens meanwhile, between its two stages, so that together they never hold
// more than were free:
//   discovery, a third: its start, its window, the level it is entering with
//     a parent the window may have closed, two per listing read ahead (its
//     directory and, until read, its parent) and the found folders' parents
//     held for measuring;
//   measuring, the rest: per walk its start, its window and the level it is
//     entering.
// The git step comes after both in the same scan, once discovery has closed
// its levels and the measuring walks have ended: its walks, each its window
// (plus its root, the level it is entering, a git directory and an index
// file), take their place, as many at once as the descriptors free allow. Removal is a request of
// its own, beside any scan: its window (plus the directory it removes from and the level it is
// entering) is not part of a scan's share. Both windows come from the limit rather than from what
// is free; where walks meet beyond it anyway, an open that finds no descriptor free waits for one.
#include "engine/walk/budget.h"

#include <algorithm>
#include <string>

namespace trovella::platform {

namespace {

// Descriptors left for whatever else the program opens meanwhile.
constexpr std::size_t kReserve = 2;

// The most levels any one walk keeps open.
constexpr std::size_t kMaxWindow = 32;

// The fewest free descriptors a scan works with: discovery's start, the
// level it holds and the one it is entering, and one measuring walk's start
// and the level it is entering; the git step, after both, needs no more
// (its root, a level, a git directory and an index file). Beyond these,
// the walks wait for one another's descriptors.
constexpr std::size_t kScanMinimum = 5;
// A cleanup: the directory it removes from, the level it holds and the one
// it is entering.
constexpr std::size_t kRemovalMinimum = 3;

}  // namespace

WalkBudget walk_budget(std::size_t free, unsigned cores) {
  WalkBudget b;
  const std::size_t usable = free > kReserve ? free - kReserve : 0;
  // A third for discovery: its start, its window, the level it is entering
  // (with a parent the window may have closed), then listings read ahead
  // and found folders' parents.
  const std::size_t discovery = std::max<std::size_t>(4, usable / 3);
  b.discovery_window = std::clamp<std::size_t>(discovery / 4, 1, kMaxWindow);
  const std::size_t rest =
      discovery > b.discovery_window + 3 ? discovery - b.discovery_window - 3 : 0;
  b.read_ahead = std::min(rest / 4, kMaxReadAhead);
  b.held_parents = std::min<std::size_t>(rest - 2 * b.read_ahead, 4096);
  // Several walks, one per core, take the one walk's window and read-ahead
  // (which they do without) between them, where each gets a window.
  const std::size_t shared = b.discovery_window + 2 + 2 * b.read_ahead;
  b.discovery_walks = std::clamp<std::size_t>(shared / 4, 1, std::max(1u, cores));
  b.discovery_walk_window = std::clamp<std::size_t>(shared / b.discovery_walks - 3, 1, kMaxWindow);
  // The rest for measuring: four walks per core, since with a cold cache
  // most of them wait for the disk, but no more than the descriptors allow
  // (each walk: its start, its window, and the level it is entering).
  const std::size_t measuring = usable > discovery ? usable - discovery : 0;
  const std::size_t most = std::min<std::size_t>(4 * std::max(1u, cores), 64);
  b.walks = std::clamp<std::size_t>(measuring / 3, 1, most);
  const std::size_t each = measuring / b.walks;
  b.walk_window = std::clamp<std::size_t>(each > 2 ? each - 2 : 1, 1, kMaxWindow);
  return b;
}

WalkBudget walk_budget() {
  return walk_budget(descriptors_free(), processors_usable());
}

std::size_t scan_descriptors_needed() {
  return kScanMinimum;
}

std::size_t removal_descriptors_needed() {
  return kRemovalMinimum;
}

std::string too_few_descriptors_text(std::size_t free, std::size_t needed) {
  return "too few file descriptors: " + std::to_string(free) + " free, at least " +
         std::to_string(needed) + " needed";
}

// Both from the limit, but never more than the descriptors free now allow
// beside the few each walk holds outside its window.
std::size_t removal_window() {
  const std::size_t free = descriptors_free();
  return std::clamp<std::size_t>(std::min(descriptor_budget() / 8, free > 3 ? free - 3 : 1), 1,
                                 kMaxWindow);
}

std::size_t tracked_window() {
  const std::size_t free = descriptors_free();
  return std::clamp<std::size_t>(std::min(descriptor_budget() / 16, free > 5 ? free - 5 : 1), 1,
                                 kMaxWindow);
}

std::size_t tracked_walks(std::size_t free, std::size_t window, unsigned cores) {
  const std::size_t each = window + 4;
  const std::size_t fit = free > kReserve + each ? (free - kReserve) / each : 1;
  return std::clamp<std::size_t>(fit, 1, std::max(1u, cores));
}

}  // namespace trovella::platform
