// The processors this process may use, on Windows: its affinity mask (a
// job's affinity limit shows in it), capped by a job's hard CPU rate.
#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

#include "engine/platform/fs.h"
#include "engine/platform/processors_internal.h"

namespace trovella::platform {

namespace {

// Not in every SDK's headers: a rate between a minimum and a maximum, each
// a WORD in the place of CpuRate.
constexpr DWORD kMinMaxRate = 0x10;

// The processors a job's CPU rate caps the process at; none without one.
// The rate is in hundredths of a percent of all the machine's processors.
std::optional<unsigned> job_processors() {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                 nullptr) ||
      !(rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE)) {
    return std::nullopt;
  }
  DWORD share = 0;
  if (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) {
    share = rate.CpuRate;
  } else if (rate.ControlFlags & kMinMaxRate) {
    share = rate.CpuRate >> 16;
  } else {
    return std::nullopt;  // weights share the processors, they cap nothing
  }
  const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return quota_processors(static_cast<unsigned long long>(share) * all, 10000);
}

}  // namespace

unsigned processors_usable() {
  DWORD_PTR process = 0, system = 0;
  unsigned n = GetProcessAffinityMask(GetCurrentProcess(), &process, &system)
                   ? static_cast<unsigned>(std::popcount(static_cast<std::uintptr_t>(process)))
                   : 0;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  if (const std::optional<unsigned> job = job_processors()) n = std::min(n, *job);
  return std::max(1u, n);
}

}  // namespace trovella::platform
