// The threads the process's scans may have, asked of the system once.
#include "engine/threads.h"

#include <tbb/global_control.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::engine {

namespace {

// How many of `wanted` more threads the system lets this process start (a
// limit on threads, a sandbox refusing clone): each is started and held
// until all are, then ended.
std::size_t threads_available(std::size_t wanted) {
  std::vector<std::thread> started;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  while (started.size() < wanted) {
    try {
      started.emplace_back([&] {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return release; });
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : started) t.join();
  return started.size();
}

ThreadShare share_now() {
  ThreadShare share;
  const unsigned processors = platform::processors_usable();
  const std::size_t helpers = processors - 1;
  // As many walks as a budget gives on these processors (see walk_budget).
  const std::size_t walks = std::min<std::size_t>(4 * processors, kMostWalks);
  const std::size_t threads = threads_available(walks - 1 + helpers);
  share.helpers = std::min(helpers, threads);
  share.walks = 1 + (threads > helpers ? threads - helpers : 0);
  // Never destroyed: a scan on a detached thread may outlive main's statics.
  // Held by a static pointer, so that a leak checker sees it still reachable.
  static const tbb::global_control* const limit =
      new tbb::global_control(tbb::global_control::max_allowed_parallelism, share.walks);
  static_cast<void>(limit);
  return share;
}

}  // namespace

ThreadShare thread_share() {
  static const ThreadShare share = share_now();
  return share;
}

}  // namespace trovella::engine
