#include "engine/scan.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace trovella::engine {

namespace {

constexpr std::uint64_t kDiscoverEvery = 48;

// Components of a path, for comparing a found path with the root as
// components rather than text: empty parts (doubled or trailing separators)
// and interior "." parts do not count.
std::vector<PathView> components(const PathString& path) {
  std::vector<PathView> parts;
  PathView rest(path);
  bool first = true;
  if (!rest.empty() && rest.front() == '/') {
    parts.push_back(rest.substr(0, 1));
    rest.remove_prefix(1);
    first = false;
  }
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    PathView part = rest.substr(0, cut);
    if (!part.empty() && !(part == "." && !first)) parts.push_back(part);
    first = false;
    if (cut == PathView::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return parts;
}

}  // namespace

std::vector<std::string> default_targets() {
  return {"node_modules", "target", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache",
          "dist",         "build",  ".next",       ".nuxt",         ".turbo",      ".parcel-cache",
          ".vite",        ".svelte-kit", "out",    ".gradle",       ".venv",       "venv",
          ".cache",       "coverage",    ".angular"};
}

std::string kind_of(const PathString& path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "/") return {};
  return platform::to_text_lossy(parts.back());
}

std::string project_of(const PathString& root, const PathString& path) {
  auto r = components(root);
  auto p = components(path);
  std::size_t i = 0;
  while (i < r.size() && i < p.size() && r[i] == p[i]) ++i;
  std::string project;
  if (i < p.size()) project = platform::to_text_lossy(p[i]);
  if (i + 1 < p.size()) {
    project += '/';
    project += platform::to_text_lossy(p[i + 1]);
  }
  return project;
}

namespace {

// Discovery is a strictly sequential walk (its order and events depend on
// it), but most of its time is the kernel opening and listing directories.
// Helper threads therefore open and list, ahead of the walk, the
// subdirectories it will enter next; the walk takes each listing when it gets
// there, or reads it itself if no helper has started on it yet.

// Listings read ahead and not yet used, over the whole walk: bounds memory
// and open descriptors whatever the shape of the tree.
constexpr int kMaxAhead = 256;

// One subdirectory to open and list, by the walk or a helper, whichever
// claims it first.
struct Listing {
  enum : int { kIdle, kTaken, kDone };
  std::atomic<int> state{kIdle};
  const platform::Dir* parent = nullptr;  // outlives the listing (see Walk)
  std::string name;
  platform::Dir dir;
  std::string subdirs;  // names, each followed by a NUL; files are dropped

  void read(const platform::Dir& from) {
    platform::DirReader reader(from);
    platform::Entry e;
    while (reader.next(e)) {
      if (e.type != platform::EntryType::kDirectory) continue;
      subdirs.append(e.name);
      subdirs.push_back('\0');
    }
  }
  void open_and_read() {
    dir = platform::open_subdir(*parent, name);
    if (dir.is_open()) read(dir);
  }
  // Claims the listing for the calling thread; false if another has it.
  bool claim() {
    int idle = kIdle;
    return state.compare_exchange_strong(idle, kTaken);
  }
  void finish() {
    state.store(kDone);
    state.notify_all();
  }
  void wait_done() {
    for (int st = state.load(); st != kDone; st = state.load()) state.wait(st);
  }
};

class ReadAhead final {
 public:
  explicit ReadAhead(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  void push(std::shared_ptr<Listing> listing) {
    if (threads_.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(listing));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<Listing> l;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        // Newest first: the deepest level's subdirectories are needed soonest.
        l = std::move(queue_.back());
        queue_.pop_back();
      }
      if (!l->claim()) continue;
      l->open_and_read();
      l->finish();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Listing>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct Child {
  std::string name;
  bool match = false;
  std::shared_ptr<Listing> listing;  // for non-matching children once scheduled
};

struct Level {
  platform::Dir dir;
  PathString path;
  std::vector<Child> children;
  std::size_t next = 0;       // next child to handle
  std::size_t scheduled = 0;  // children before this one have been scheduled
};

}  // namespace

void discover_dirs(EventEmitter& emitter, const PathString& dir,
                   const std::vector<std::string>& names, std::vector<PathString>& found,
                   std::uint64_t& visited) {
  platform::Dir start = platform::open_dir(dir, platform::Follow::kYes);
  if (!start.is_open()) return;

  auto is_match = [&](PathView name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return PathView(n) == name; });
  };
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

  // An explicit stack instead of recursion: no depth limit. Levels live on
  // the heap so that listings may point at their directory. The stack is
  // declared before the helpers so that, on any exit, the helpers are joined
  // before a level they might read from goes away.
  std::vector<std::unique_ptr<Level>> stack;
  unsigned cores = std::thread::hardware_concurrency();
  ReadAhead helpers(cores > 1 ? cores - 1 : 0);
  int ahead = 0;

  auto new_listing = [&](Level& level, Child& c) {
    c.listing = std::make_shared<Listing>();
    c.listing->parent = &level.dir;
    c.listing->name = c.name;
    ++ahead;
  };
  auto schedule = [&](Level& level) {
    while (level.scheduled < level.children.size() && ahead < kMaxAhead) {
      Child& c = level.children[level.scheduled++];
      if (c.match) continue;
      new_listing(level, c);
      helpers.push(c.listing);
    }
  };

  {
    Listing root;
    root.read(start);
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
      // The read-ahead budget went to deeper levels: read this one here.
      Child& c = top.children[top.scheduled++];
      if (!c.match) new_listing(top, c);
    }
    Child& c = top.children[top.next++];
    PathString child_path = top.path;
    platform::join_path(child_path, c.name);
    if (c.match) {
      // A mount point counts as a link: neither reported nor entered.
      if (platform::is_plain_subdir(top.dir, c.name)) found.push_back(std::move(child_path));
      schedule(top);
      continue;
    }
    std::shared_ptr<Listing> l = std::move(c.listing);
    if (l->claim()) {
      l->open_and_read();
      l->finish();
    } else {
      l->wait_done();
    }
    --ahead;
    schedule(top);
    // Vanished, swapped for a link, or a mount point: not searched and not
    // counted. A directory that could not be opened for want of permission
    // still counts as entered.
    if (!l->dir.is_open() && !platform::is_plain_subdir(top.dir, c.name)) continue;
    ++visited;
    if (visited % kDiscoverEvery == 0) {
      ProgressEvent ev{"discover", 0, 0, platform::to_text_lossy(child_path), found.size(), 0};
      emit_progress(emitter, kScanProgress, ev);
    }
    if (l->dir.is_open()) {
      stack.push_back(make_level(std::move(l->dir), std::move(child_path), l->subdirs));
      schedule(*stack.back());
    }
  }
}

std::uint64_t dir_size(const PathString& path) { return platform::dir_size(path); }

ScanReport measure_dirs(const PathString& root, const std::vector<PathString>& found,
                        EventEmitter& emitter) {
  const std::uint64_t total = found.size();
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> bytes_so_far{0};
  std::vector<CleanableDir> slots(found.size());

  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, found.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          const PathString& p = found[i];
          CleanableDir d;
          d.bytes = platform::dir_size(p);
          d.path = platform::to_text_lossy(p);
          d.kind = kind_of(p);
          d.project = project_of(root, p);
          std::uint64_t my_done = done.fetch_add(1) + 1;
          std::uint64_t my_bytes = bytes_so_far.fetch_add(d.bytes) + d.bytes;
          ProgressEvent ev{"size", my_done, total, d.path, total, my_bytes};
          emit_progress(emitter, kScanProgress, ev);
          slots[i] = std::move(d);
        }
      },
      tbb::auto_partitioner());

  std::stable_sort(slots.begin(), slots.end(),
                   [](const CleanableDir& a, const CleanableDir& b) { return a.bytes > b.bytes; });
  ScanReport report;
  for (const auto& d : slots) report.total_bytes += d.bytes;
  report.total_count = slots.size();
  report.dirs = std::move(slots);
  return report;
}

Result<ScanReport> run_scan(EmitterPtr emitter, std::string root,
                            std::vector<std::string> targets) {
  PathString root_path = root;
  if (!platform::is_directory(root_path)) {
    return Result<ScanReport>::failure("目录不存在: " + root);
  }
  std::vector<std::string> names = targets.empty() ? default_targets() : std::move(targets);
  std::vector<PathString> found;
  std::uint64_t visited = 0;
  discover_dirs(*emitter, root_path, names, found, visited);
  return Result<ScanReport>::success(measure_dirs(root_path, found, *emitter));
}

}  // namespace trovella::engine
