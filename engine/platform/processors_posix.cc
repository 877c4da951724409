// The processors this process may use, on Linux: its affinity mask, capped
// by the CPU quota of its cgroup and of every cgroup above it.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "engine/platform/fs.h"
#include "engine/platform/processors_internal.h"

namespace trovella::platform {

std::optional<unsigned> cpu_max_processors(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view q = text.substr(0, space);
  std::string_view p = text.substr(space + 1);
  while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.remove_suffix(1);
  unsigned long long quota = 0, period = 0;
  const auto read = [](std::string_view s, unsigned long long& v) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
  };
  if (!read(q, quota) || !read(p, period)) return std::nullopt;  // "max": no quota
  return quota_processors(quota, period);
}

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The processors the affinity mask allows; 0 when it cannot be read.
unsigned affinity_processors() {
  // Grown until the kernel's mask fits, for machines past CPU_SETSIZE.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool too_small = got != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (!too_small) return static_cast<unsigned>(count);
  }
  return 0;
}

// The smallest cpu.max quota from this process's cgroup (v2) up to the
// root of the hierarchy; none where there is no quota or no cgroup v2.
std::optional<unsigned> cgroup_processors() {
  const std::string groups = read_text("/proc/self/cgroup");
  std::size_t at = groups.rfind("0::", 0) == 0 ? 0 : groups.find("\n0::");
  if (at == std::string::npos) return std::nullopt;
  at += groups[at] == '\n' ? 4 : 3;
  std::string group = groups.substr(at, groups.find('\n', at) - at);
  std::optional<unsigned> least;
  for (;;) {
    const std::optional<unsigned> here =
        cpu_max_processors(read_text("/sys/fs/cgroup" + group + "/cpu.max"));
    if (here && (!least || *here < *least)) least = here;
    if (group.empty() || group == "/") break;
    group.erase(group.rfind('/'));
  }
  return least;
}

}  // namespace

unsigned processors_usable() {
  unsigned n = affinity_processors();
  // A sandbox that refuses the call: the processors online.
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  if (const std::optional<unsigned> quota = cgroup_processors()) n = std::min(n, *quota);
  return std::max(1u, n);
}

}  // namespace trovella::platform
