// Directories listed ahead of discovery's walk, on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/markers.h"
#include "engine/platform/fs.h"
#include "engine/walk/name_list.h"

namespace trovella::engine {

// One subdirectory to open and list, by the walk or a helper, whichever
// claims it first.
struct Listing {
  std::shared_ptr<const platform::Dir> parent;  // kept open until the listing is read
  platform::PathString name;
  platform::Dir dir;
  platform::NameList subdirs;  // files are dropped
  std::vector<bool> hidden;    // per name in subdirs: platform::is_hidden_dir
  ProjectFiles files;          // the project files among its regular files
  bool keep_mark = false;      // it holds an entry named kKeepMark, of any type
  platform::Error open_error;
  platform::Error list_error;  // what was listed before it stays
  // How long opening and listing it took, by whoever did: whether the
  // cache held it or the disk had to be read.
  std::chrono::steady_clock::duration took{};

  // Lists `from` into subdirs, hidden and files.
  void read(const platform::Dir& from);
  // For the walk, when it gets here: reads it now unless a helper has it,
  // else waits until that helper is done.
  void take();
  // For a helper: reads it unless the walk or another helper has it.
  void read_if_unclaimed();

 private:
  void open_and_read();
  bool claim();
  void finish();
  void wait_done();

  // A mutex and condition variable rather than std::atomic::wait, whose
  // wake-ups get lost where the C++ library has no futex to build it on.
  enum { kIdle, kTaken, kDone } state_ = kIdle;
  std::mutex mu_;
  std::condition_variable done_;
};

// Whether reading ahead pays: while listings take longer than kSlow on
// average (a moving average over the last few dozen), and no longer once
// they take less than kFast. From the cache a small folder lists in under
// 10 us, and handing its listing to a helper (a wake-up and a switch of
// threads, while the measuring keeps every core busy) costs more than
// reading it; from a disk one takes 50 us to milliseconds, and the walk
// would wait for each in turn.
// One for all of discovery's walks: any of them may note a listing.
class ListingPace {
 public:
  static constexpr std::chrono::microseconds kSlow{30};
  static constexpr std::chrono::microseconds kFast{10};

  // How long opening and listing one folder took.
  void note(std::chrono::steady_clock::duration took) {
    using Ticks = std::chrono::steady_clock::duration;
    Ticks::rep seen = average_.load(std::memory_order_relaxed);
    Ticks average;
    do {
      average = Ticks(seen) + (took - Ticks(seen)) / 16;
    } while (!average_.compare_exchange_weak(seen, average.count(), std::memory_order_relaxed));
    if (average > kSlow) ahead_.store(true, std::memory_order_relaxed);
    if (average < kFast) ahead_.store(false, std::memory_order_relaxed);
  }
  [[nodiscard]] bool read_ahead() const { return ahead_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::chrono::steady_clock::duration::rep> average_{0};
  std::atomic<bool> ahead_{false};
};

// The helper threads: each takes the newest listing pushed and reads it.
//
// A small pool of its own rather than tasks on oneTBB's: the helpers spend
// their time blocked in open and getdents, and the walk waits for a listing
// a helper has claimed. On oneTBB's pool they would take the measuring
// walks' threads (an arena limited to the walks the descriptors allow), and
// a listing the walk needs next could sit queued behind whole measuring
// walks, stalling the discovery that feeds them. Discovery also runs
// without any measuring at all.
class ReadAhead final {
 public:
  explicit ReadAhead(unsigned threads);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Without threads, nothing is queued: the walk reads each listing itself.
  void push(std::shared_ptr<Listing> listing);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Listing>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace trovella::engine
