#include "engine/selection.h"

#include <algorithm>

namespace trovella::engine {

std::int64_t age_days(std::int64_t time, std::int64_t now) {
  return std::max<std::int64_t>(0, now - time) / 86400;
}

bool stale_by_age(const CleanableDir& dir, std::int64_t min_days, std::int64_t now) {
  if (dir.marker.empty() || dir.in_hidden || dir.tracked > 0 || dir.tracked_unknown || dir.kept) {
    return false;
  }
  // `active` is never older than the folder's own newest change; from a
  // record that lacks it, the folder's own.
  return age_days(std::max(dir.active, dir.newest), now) >= min_days;
}

}  // namespace trovella::engine
