// Measuring: the stage that opens each found directory again as discovery
// saw it and measures it. For the scan job (scan.cc) and the tests.
#pragma once

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/discovery.h"
#include "engine/emitter.h"
#include "engine/platform/fs.h"
#include "engine/records.h"
#include "engine/walk/budget.h"
#include "engine/walk/usage.h"

namespace trovella::engine {

// The measuring stage. Each found directory is measured on oneTBB's pool as
// soon as discovery reports it, so that with a cold cache the disk works for
// both stages at once. Its record goes out as a "scan-dir" event the moment
// it is measured; its "size" event waits until discovery is done: every
// "discover" event comes first, and the total is known only then.
class Measuring final {
 public:
  Measuring(const PathString& root, EventEmitter& emitter, const platform::WalkBudget& budget,
            const std::atomic<bool>* stop = nullptr);
  Measuring(const Measuring&) = delete;
  Measuring& operator=(const Measuring&) = delete;
  // No task may outlive what it writes to, whatever way the scan ends.
  ~Measuring();

  // From discovery's walks, any of them: one more found directory. Its
  // parent stays open until it is measured while the budget allows; beyond
  // that it is reached again by name from the start.
  void add(FoundDir found);

  // After discovery: the held events go out, the rest follow as their
  // directories are measured; then the records, sorted, with their totals.
  // `order` gives the found directories' sequence numbers in the walk's
  // order (Discovery::order), on which records of equal size keep their
  // places; none: the order they were added in.
  ScanReport finish(std::uint64_t unreadable, const std::vector<std::size_t>& order = {});

  // A walk ran out of descriptors, even after waiting: the report would
  // leave out what it could not open.
  [[nodiscard]] bool exhausted() const { return exhausted_.load(); }

  // No git step: for folders that belong to no project (the tools' caches).
  void skip_tracked() { tracked_ = false; }

 private:
  // A deque: adding a slot never moves the ones being measured.
  struct Slot {
    FoundDir found;
    bool holds_parent = false;
    bool measured = false;         // false: left out of the report
    std::uint64_t unreadable = 0;  // directories of it that could not be read
    CleanableDir dir;
    std::vector<PathString> work_trees;
    // Modification times of the project file beside it and of its parent
    // (0: none, or unknown), asked when it is opened again for measuring.
    std::int64_t project_file = 0;
    std::int64_t project_folder = 0;
  };

  // The found directories waiting for a walk, for one arena's walkers:
  // each takes the oldest, and sleeps while there is none, so that an idle
  // thread waits in the kernel rather than spinning in oneTBB's scheduler
  // for the next directory discovery finds.
  struct Queue {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Slot*> waiting;  // guarded by mu
    bool closed = false;        // guarded by mu: discovery is done, or the scan ends
    std::size_t walking = 0;    // guarded by mu: walkers under way
    bool started = false;       // the walkers were given to the arena (under add_mu_)
  };

  platform::Outcome<platform::Dir> open_found(Slot& slot);
  // Hands `slot` to the walkers of one arena, starting them the first time.
  void hand_over(Slot& slot, bool wide);
  // One walker: measures what `queue` gives until it is closed and empty.
  void walk(Queue& queue);
  // No more found directories: each walker ends once its queue is empty.
  void close();
  // After close(): walks on this thread too until both queues are empty,
  // then waits for every walker.
  void drain();
  static void note_project(Slot& slot, const platform::Dir& parent);
  static void note_activity(Slot& slot, std::int64_t git);
  bool stopping() const { return stop_ && stop_->load(std::memory_order_relaxed); }
  void measure(Slot& slot);
  void emit_size(const Slot& slot);
  // Until every walk given to either arena is done.
  void wait();

  const PathString& root_;
  EventEmitter& emitter_;
  const std::atomic<bool>* stop_;
  const platform::WalkBudget budget_;
  std::mutex add_mu_;                 // held by add()
  std::deque<Slot> slots_;            // in the order added; guarded by add_mu_
  std::vector<Slot*> by_sequence_;    // guarded by add_mu_: per FoundDir::sequence
  std::atomic<std::size_t> held_{0};  // found directories holding their parent open
  std::mutex mu_;
  bool total_known_ = false;              // guarded by mu_
  std::vector<const Slot*> held_events_;  // guarded by mu_: measured before the total was known
  std::uint64_t total_ = 0;               // set once, under mu_, before any event uses it
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> exhausted_{false};
  bool tracked_ = true;
  // As many threads as measuring walks (see walk_budget), within the
  // process's pool (see thread_share). Where the disk is read, four walks
  // per processor, most of them waiting for it; where the cache holds the
  // tree, one per processor: more would only take turns, each switch a
  // cost. Each found directory goes to one arena or the other, as discovery
  // found it (FoundDir::from_disk).
  tbb::task_arena wide_;
  tbb::task_arena narrow_;
  Queue wide_queue_;
  Queue narrow_queue_;
  // Last: waited for before the rest goes.
  tbb::task_group wide_group_;
  tbb::task_group narrow_group_;
};

// Measures every found directory in parallel (one "size" event each), then
// sorts largest first (stable) and totals: what run_scan does with its
// found directories, for a list already in hand. A directory that nothing
// beside vouched for gets kCacheTag as its marker when it holds a cache
// directory tag. A directory that cannot be opened as discovery saw it is
// left out: gone, it is not counted; otherwise (a link now, unreadable) it
// counts in `unreadable`, as do the directories below the found ones that
// could not be read.
[[nodiscard]] ScanReport measure_dirs(const PathString& root, std::vector<FoundDir> found,
                                      EventEmitter& emitter);

// The size rule (see platform::dir_size).
using platform::dir_size;

// `kind` and `project` of a found directory below `root`.
[[nodiscard]] std::string kind_of(const PathString& path);
[[nodiscard]] std::string project_of(const PathString& root, const PathString& path);

}  // namespace trovella::engine
