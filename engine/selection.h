// Which found folders a cleanup by age takes: the one rule of the page's
// age buttons and of `trovella-cli clean` (page/main.js: staleByAge is the
// same rule; tests/data/age_rule_cases.json holds the cases both are
// tested on).
#pragma once

#include <cstdint>

#include "engine/records.h"

namespace trovella::engine {

// Whole days from `time` to `now`, seconds since the Unix epoch; a time
// after `now` (a skewed clock) counts as 0.
[[nodiscard]] std::int64_t age_days(std::int64_t time, std::int64_t now);

// True when `dir` may go without a look: something vouches that a tool can
// rebuild it (`marker`), it lies in no hidden or program folder, holds no
// file git tracks and its git status is known, no keep mark keeps it, and
// its project was last active (`active`) at least `min_days` whole days
// before `now`. With `min_days` 0, every folder the rest allows.
[[nodiscard]] bool stale_by_age(const CleanableDir& dir, std::int64_t min_days, std::int64_t now);

}  // namespace trovella::engine
