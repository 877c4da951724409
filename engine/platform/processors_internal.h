// What the ports' processors_usable() is built from, for them and their
// tests.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>

namespace trovella::platform {

// The processors a CPU quota of `quota` per `period` (both in the same
// unit) comes to, rounded up: 150000 per 100000 is 2. None for a quota of 0
// or a period of 0.
[[nodiscard]] inline std::optional<unsigned> quota_processors(unsigned long long quota,
                                                              unsigned long long period) {
  if (quota == 0 || period == 0) return std::nullopt;
  const unsigned long long n = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<unsigned long long>(n, 1u << 20));
}

#ifndef _WIN32
// The processors a cgroup v2 `cpu.max` file's text allows: "QUOTA PERIOD"
// in microseconds, or "max PERIOD" for no quota (none, as for text it
// cannot read).
[[nodiscard]] std::optional<unsigned> cpu_max_processors(std::string_view text);
#endif

}  // namespace trovella::platform
