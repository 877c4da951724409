/*
 * Walks a directory tree in strict order on one thread while helper threads open and list the
 * directories it will need next. Each child that is no match gets a slot, which goes to the
 * helpers' queue; an atomic state decides whether a helper or the walker lists it. The walker
 * takes children in listing order, waits for a slot if a helper is still busy with it, and turns
 * the result into the next level. Only the walker touches the stack, the found list and the
 * counts, so these need no lock.
 */
#include "bench/discover_proto.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace trovella::bench {

namespace {

using platform::PathString;
using platform::PathView;

constexpr std::uint64_t kDiscoverEvery = 48;
// Listings read ahead but not yet used, over the whole walk: bounds memory
// and open descriptors whatever the shape of the tree.
constexpr int kMaxAhead = 256;

// One subdirectory to open and list, by the walker or by a helper, whoever
// claims it first.
struct Slot {
  // Goes from idle to taken to done, never back. Whoever swaps idle for taken is the only one to
  // list the slot.
  enum : int { kIdle, kTaken, kDone };
  std::atomic<int> state{kIdle};
  // Points into the parent's Level, which is popped only after all its children were handled. A
  // queue entry left over after that is no longer idle, so no helper follows this pointer.
  const platform::Dir* parent = nullptr;
  std::string name;
  platform::Dir dir;
  std::string subdirs;  // names, each followed by a NUL
};

// To be called only by the thread that claimed the slot; the others may read dir and subdirs once
// the state is done. If the open fails, dir stays closed and subdirs empty.
void list_into(Slot& s) {
  s.dir = platform::open_subdir(*s.parent, s.name);
  if (!s.dir.is_open()) return;
  platform::DirReader reader(s.dir);
  platform::Entry e;
  while (reader.next(e)) {
    if (e.type != platform::EntryType::kDirectory) continue;
    s.subdirs.append(e.name);
    s.subdirs.push_back('\0');
  }
}

class Helpers final {
 public:
  // With n at 0 nothing takes from the queue, and the walker lists every slot itself.
  explicit Helpers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Helpers() {
    {
      // Set under the lock, so that a helper between its check and its sleep cannot miss the
      // wake-up.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void push(std::shared_ptr<Slot> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(s));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    while (true) {
      std::shared_ptr<Slot> s;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // Stopping comes before queued work: whatever is left in the queue is dropped.
        if (stop_) return;
        // Newest first: the deepest level's children are needed soonest.
        s = std::move(queue_.back());
        queue_.pop_back();
      }
      int idle = Slot::kIdle;
      // Fails when the walker got there first; the entry is then stale and is dropped.
      if (!s->state.compare_exchange_strong(idle, Slot::kTaken)) continue;
      list_into(*s);
      // Publishes dir and subdirs, so it must follow the listing and precede the notification.
      s->state.store(Slot::kDone);
      s->state.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Slot>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Child {
  std::string name;
  bool match = false;
  std::shared_ptr<Slot> slot;
};

struct Level {
  platform::Dir dir;
  PathString path;
  std::vector<Child> children;
  std::size_t next = 0;       // next child to handle
  std::size_t scheduled = 0;  // children up to here have a slot (or match)
};

}  // namespace

void discover_prefetch(engine::EventEmitter& emitter, const PathString& dir,
                       const std::vector<std::string>& names, std::vector<PathString>& found,
                       std::uint64_t& visited, unsigned helpers) {
  Helpers pool(helpers);
  // Slots made but not yet used by the walk. Only the walker changes it, so it is a plain int.
  int ahead = 0;
  std::vector<std::unique_ptr<Level>> stack;

  auto is_match = [&](PathView name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return PathView(n) == name; });
  };
  // Levels live on the heap because slots keep the address of level->dir, which must not move when
  // the stack grows.
  auto make_level = [&](platform::Dir d, PathString path, const std::string& subdirs) {
    auto level = std::make_unique<Level>();
    level->dir = std::move(d);
    level->path = std::move(path);
    for (std::size_t pos = 0; pos < subdirs.size();) {
      PathView name(subdirs.data() + pos);
      pos += name.size() + 1;
      level->children.push_back(Child{std::string(name), is_match(name), nullptr});
    }
    return level;
  };
  auto schedule = [&](Level& level) {
    while (level.scheduled < level.children.size() && ahead < kMaxAhead) {
      Child& c = level.children[level.scheduled++];
      // Matches are not entered, so they take no slot and no budget.
      if (c.match) continue;
      c.slot = std::make_shared<Slot>();
      c.slot->parent = &level.dir;
      c.slot->name = c.name;
      ++ahead;
      pool.push(c.slot);
    }
  };

  platform::Dir start = platform::open_dir(dir, platform::Follow::kYes);
  if (!start.is_open()) return;
  {
    // Only a holder for the names; this slot is never queued.
    Slot root;
    platform::DirReader reader(start);
    platform::Entry e;
    while (reader.next(e)) {
      if (e.type != platform::EntryType::kDirectory) continue;
      root.subdirs.append(e.name);
      root.subdirs.push_back('\0');
    }
    stack.push_back(make_level(std::move(start), dir, root.subdirs));
  }
  schedule(*stack.back());

  while (!stack.empty()) {
    Level& top = *stack.back();
    if (top.next >= top.children.size()) {
      stack.pop_back();
      continue;
    }
    if (top.next >= top.scheduled) {
      // Nothing read ahead here (budget spent elsewhere): take the next one
      // now so the walk never waits on the budget.
      Child& c = top.children[top.scheduled++];
      if (!c.match) {
        c.slot = std::make_shared<Slot>();
        c.slot->parent = &top.dir;
        c.slot->name = c.name;
        ++ahead;
      }
    }
    Child& c = top.children[top.next++];
    PathString child_path = top.path;
    platform::join_path(child_path, c.name);
    if (c.match) {
      if (platform::is_plain_subdir(top.dir, c.name)) found.push_back(std::move(child_path));
      schedule(top);
      continue;
    }
    std::shared_ptr<Slot> s = std::move(c.slot);
    int idle = Slot::kIdle;
    // A slot no helper has begun is listed here rather than waited for. No notification is needed,
    // as only the walker waits on slots.
    if (s->state.compare_exchange_strong(idle, Slot::kTaken)) {
      list_into(*s);
      s->state.store(Slot::kDone);
    } else {
      // Loops because the state may be seen as taken again after a wake-up; only done ends the
      // wait.
      for (int st = s->state.load(); st != Slot::kDone; st = s->state.load()) s->state.wait(st);
    }
    // Given back before scheduling, so that this level can use the freed place at once.
    --ahead;
    schedule(top);
    // A directory that could not be opened still counts as visited if it is a plain subdirectory;
    // anything else is skipped.
    if (!s->dir.is_open() && !platform::is_plain_subdir(top.dir, c.name)) continue;
    ++visited;
    if (visited % kDiscoverEvery == 0) {
      engine::ProgressEvent ev{"discover", 0, 0, platform::to_text_lossy(child_path),
                               found.size(), 0};
      engine::emit_progress(emitter, engine::kScanProgress, ev);
    }
    if (s->dir.is_open()) {
      stack.push_back(make_level(std::move(s->dir), std::move(child_path), s->subdirs));
      // Queued after the parent's children and therefore taken before them by the helpers.
      schedule(*stack.back());
    }
  }
}

}  // namespace trovella::bench
