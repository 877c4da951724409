// The processors the process may use: from its affinity and its cgroup's
// CPU quota, not the machine's count.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <optional>
#include <string>
#include <thread>

#include "engine/platform/fs.h"
#include "engine/platform/processors_internal.h"
#include "engine/walk/budget.h"

namespace trovella::platform {
namespace {

// On a thread of its own, narrowed to the first `n` processors it may use,
// as `taskset` narrows a process: the count and the walks follow.
TEST(Processors, FollowTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_EQ(processors_usable(), allowed);
  for (unsigned n : {1u, 2u}) {
    if (n > allowed) continue;
    unsigned seen = 0;
    std::size_t walks = 0;
    std::thread narrowed([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(n); ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      }
      if (sched_setaffinity(0, sizeof some, &some) != 0) return;
      seen = processors_usable();
      walks = walk_budget(1 << 16, seen).walks;
    });
    narrowed.join();
    EXPECT_EQ(seen, n);
    EXPECT_LE(walks, 4 * n);
  }
}

TEST(Processors, FromACgroupQuota) {
  const struct {
    const char* text;
    std::optional<unsigned> processors;
  } cases[] = {
      {"max 100000\n", std::nullopt}, {"100000 100000\n", 1u},   {"150000 100000\n", 2u},
      {"50000 100000", 1u},           {"1600000 100000\n", 16u}, {"0 100000\n", std::nullopt},
      {"100000 0\n", std::nullopt},   {"", std::nullopt},        {"12 ab\n", std::nullopt},
      {"-5 100000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_processors(c.text), c.processors) << c.text;
}

}  // namespace
}  // namespace trovella::platform
