#include "engine/scan.h"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/markers.h"
#include "engine/read_ahead.h"
#include "engine/remove.h"
#include "engine/tracked.h"

namespace trovella::engine {

namespace {

constexpr std::uint64_t kDiscoverEvery = 48;

using platform::path_components;

// How many of `wanted` more threads the system lets this process start now
// (a limit on threads, a sandbox refusing clone): each is started and held
// until all are, then ended. oneTBB ends the program when it cannot start a
// worker it counted on, so it is never asked for more than this.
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

}  // namespace

std::vector<std::string> default_targets() {
  return {"node_modules", "target",        "__pycache__", ".pytest_cache", ".mypy_cache",
          ".ruff_cache",  "dist",          "build",       ".next",         ".nuxt",
          ".turbo",       ".parcel-cache", ".vite",       ".svelte-kit",   "out",
          ".gradle",      ".venv",         "venv",        ".cache",        "coverage",
          ".angular"};
}

bool is_repository_folder(std::string_view name) {
  return name == ".git" || name == ".hg" || name == ".svn";
}

std::string name_problem(std::string_view name) {
  if (name.empty()) return "a name may not be empty";
  if (name == "." || name == "..") return "a name may not be . or ..";
  if (name.find_first_of("/\\") != std::string_view::npos) return "a name may not hold / or \\";
  if (name.find('\0') != std::string_view::npos) return "a name may not hold a NUL";
  if (is_repository_folder(name)) {
    return "a name may not be .git, .hg or .svn: a repository's history cannot be rebuilt";
  }
  return {};
}

std::string kind_of(const PathString& path) {
  auto parts = path_components(path);
  if (parts.empty() || platform::is_root_component(parts.back())) return {};
  return platform::to_text_lossy(parts.back());
}

std::string project_of(const PathString& root, const PathString& path) {
  auto r = path_components(root);
  auto p = path_components(path);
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

struct Child {
  PathString name;
  bool match = false;
  std::shared_ptr<Listing> listing;  // for non-matching children once scheduled
  bool hidden = false;
  const WalkRules::Exclude* exclude = nullptr;  // excluded paths below it, if any
};

// One directory of the walk. Its open handle and name live in the DirStack;
// its full path is never kept, only made for what is reported.
struct Level {
  std::vector<Child> children;
  std::size_t next = 0;       // next child to handle
  std::size_t scheduled = 0;  // children before this one have been scheduled
  bool in_hidden = false;     // it or a directory above it, below the start, is hidden
  const WalkRules::Exclude* exclude = nullptr;
  ProjectFiles files;  // its project files: what vouches for the matches in it
};

// A child that could not be examined, or opened, for lack of permission:
// when its parent can be listed but not searched, every child fails alike,
// and it is the parent that counts once as unreadable.
enum class Denied : std::uint8_t { kChild, kParent };

// Discovery is a strictly sequential walk (its order and events depend on
// it), but most of its time is the kernel opening and listing directories.
// Helper threads therefore open and list, ahead of the walk, the
// subdirectories it will enter next (see ReadAhead); the walk takes each
// listing when it gets there, or reads it itself if no helper has started
// on it yet.
class Discovering final {
 public:
  // Descriptors: the open levels of the walk, the listings read ahead (each
  // holding its directory and, until read, its parent's) and the parents of
  // found directories share `budget`, so a low limit means a shallower
  // window, never a miss.
  Discovering(EventEmitter& emitter, const PathString& root, const std::vector<std::string>& names,
              std::vector<PathString>& found, std::uint64_t& visited,
              const std::function<void(FoundDir)>& on_found, const WalkRules& rules,
              platform::Dir start, const platform::WalkBudget& budget)
      : emitter_(emitter),
        root_(root),
        found_(found),
        visited_(visited),
        on_found_(on_found),
        rules_(rules),
        max_ahead_(static_cast<int>(std::min(budget.read_ahead, platform::kMaxReadAhead))),
        dirs_(std::move(start), budget.discovery_window),
        helpers_(helper_threads(max_ahead_)) {
    for (const std::string& n : names) names_.push_back(platform::to_native(n));
    for (const std::string& n : default_targets()) built_in_.push_back(platform::to_native(n));
  }
  Discovering(const Discovering&) = delete;
  Discovering& operator=(const Discovering&) = delete;

  Discovery run() {
    Discovery outcome;
    {
      Listing root;
      root.read(**dirs_.dir(0));  // the start is always open
      if (root.list_error) {
        outcome.error = root.list_error;
        return outcome;
      }
      stack_.push_back(
          make_level(root, false, rules_.exclude.below.empty() ? nullptr : &rules_.exclude));
    }
    schedule(stack_.back(), *dirs_.dir(0));

    while (!stack_.empty() && !stopping() && !exhausted_) {
      Level& top = stack_.back();
      if (top.next >= top.children.size()) {
        stack_.pop_back();
        dirs_.pop();
        continue;
      }
      const platform::Outcome<std::shared_ptr<const platform::Dir>> at =
          dirs_.dir(dirs_.depth() - 1);
      if (!at) {
        // Swapped or gone since it was listed: nothing more of it is searched.
        top.next = top.children.size();
        if (at.error().kind() == platform::ErrorKind::kExhausted) exhausted_ = true;
        continue;
      }
      const std::shared_ptr<const platform::Dir>& here = *at;
      if (top.next >= top.scheduled) {
        // The read-ahead budget went to deeper levels: read this one here.
        Child& c = top.children[top.scheduled++];
        if (!c.match) new_listing(here, c);
      }
      Child& c = top.children[top.next++];
      if (c.match) {
        report(top, here, c);
        schedule(top, here);
      } else {
        enter(top, here, c);
      }
    }
    outcome.unreadable = unreadable_;
    outcome.not_entered = not_entered_;
    outcome.exhausted = exhausted_;
    return outcome;
  }

 private:
  // One fewer than the cores, since the walk itself keeps one busy.
  static unsigned helper_threads(int max_ahead) {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 && max_ahead > 0 ? cores - 1 : 0;
  }

  bool stopping() const { return rules_.stop && rules_.stop->load(std::memory_order_relaxed); }

  bool is_match(PathView name) const {
    return std::any_of(names_.begin(), names_.end(),
                       [&](const PathString& n) { return PathView(n) == name; });
  }

  // The children of a directory, without those the rules leave out: they
  // are neither listed ahead, entered, counted nor reported. The level takes
  // the listing's project files.
  Level make_level(Listing& listing, bool in_hidden_dir, const WalkRules::Exclude* exclude) const {
    Level level;
    level.in_hidden = in_hidden_dir;
    level.exclude = exclude;
    level.files = std::move(listing.files);
    const PathString& subdirs = listing.subdirs;
    for (std::size_t pos = 0, i = 0; pos < subdirs.size(); ++i) {
      PathView name(subdirs.data() + pos);
      pos += name.size() + 1;
      Child c{PathString(name), is_match(name), nullptr, listing.hidden[i], nullptr};
      if (rules_.skip_hidden && c.hidden && !c.match) continue;
      if (exclude) {
        auto below = exclude->below.find(c.name);
        if (below != exclude->below.end()) {
          if (below->second.excluded) continue;
          c.exclude = &below->second;
        }
      }
      level.children.push_back(std::move(c));
    }
    return level;
  }

  // The walk's full path of `name` in the top level, made only when reported.
  PathString path_of(PathView name) {
    PathString path = root_;
    for (std::size_t i = 1; i < dirs_.depth(); ++i) platform::join_path(path, dirs_.name(i));
    platform::join_path(path, name);
    return path;
  }

  void new_listing(const std::shared_ptr<const platform::Dir>& parent, Child& c) {
    c.listing = std::make_shared<Listing>();
    c.listing->parent = parent;
    c.listing->name = c.name;
    ++ahead_;
  }

  void schedule(Level& level, const std::shared_ptr<const platform::Dir>& parent) {
    while (level.scheduled < level.children.size() && ahead_ < max_ahead_) {
      Child& c = level.children[level.scheduled++];
      if (c.match) continue;
      new_listing(parent, c);
      helpers_.push(c.listing);
    }
  }

  // What vouches for the match `name` of the top level: a project file
  // beside it, or the name itself when the user chose it.
  std::string marker(const Level& top, PathView name) const {
    const bool built_in = std::any_of(built_in_.begin(), built_in_.end(),
                                      [&](const PathString& n) { return PathView(n) == name; });
    return built_in ? top.files.beside(name) : platform::to_text_lossy(name);
  }

  // A match in `here`, the top level's directory.
  void report(Level& top, const std::shared_ptr<const platform::Dir>& here, const Child& c) {
    // Nor is a match holding an excluded path reported, which its cleanup
    // would remove.
    if (c.exclude) return;
    // A mount point counts as a link: neither reported nor entered.
    const platform::Outcome<platform::DirId> id = platform::plain_subdir_id(*here, c.name);
    if (!id) {
      // A stat needs search permission on the parent only: denied, it is
      // the parent that cannot be searched.
      not_opened(top, *here, c, id.error(), Denied::kParent);
      return;
    }
    found_.push_back(path_of(c.name));
    if (!on_found_) return;
    FoundDir f{found_.back(), here, *dirs_.dir(0), {}, *id, top.in_hidden, marker(top, c.name)};
    for (std::size_t i = 1; i < dirs_.depth(); ++i) {
      f.names.append(dirs_.name(i));
      f.names.push_back('\0');
    }
    f.names.append(c.name);
    f.names.push_back('\0');
    on_found_(std::move(f));
  }

  // Why a child of the top level could not be entered or examined, counted:
  // gone, a link or no directory is nothing to count; a boundary is said
  // apart; anything else could not be read. Returns false when the child
  // is not counted as entered at all.
  // `denied_by` says whose permission failed when the caller knows; else a
  // stat of the child tells.
  bool not_opened(Level& top, const platform::Dir& here, const Child& c,
                  const platform::Error& error, std::optional<Denied> denied_by = std::nullopt) {
    switch (error.kind()) {
      case platform::ErrorKind::kNotFound:
      case platform::ErrorKind::kLink:
      case platform::ErrorKind::kNotDirectory:
        return false;
      case platform::ErrorKind::kMountPoint:
        ++not_entered_;
        return false;
      case platform::ErrorKind::kExhausted:
        exhausted_ = true;
        return false;
      case platform::ErrorKind::kDenied:
        if ((denied_by ? *denied_by : denied(here, c)) == Denied::kParent) {
          // Listed, but not searchable: nothing in it can be reached.
          ++unreadable_;
          top.next = top.children.size();
          return false;
        }
        ++unreadable_;
        return true;
      default:
        ++unreadable_;
        return true;
    }
  }

  // A stat of the child needs search permission on the parent only.
  static Denied denied(const platform::Dir& here, const Child& c) {
    const platform::Outcome<platform::DirId> id = platform::plain_subdir_id(here, c.name);
    return !id && id.error().kind() == platform::ErrorKind::kDenied ? Denied::kParent
                                                                    : Denied::kChild;
  }

  // A non-matching child of `here`, the top level's directory: searched,
  // pushed as the new top level if it could be opened.
  void enter(Level& top, const std::shared_ptr<const platform::Dir>& here, Child& c) {
    std::shared_ptr<Listing> l = std::move(c.listing);
    l->take();
    --ahead_;
    schedule(top, here);
    // Vanished, swapped for a link, or a mount point: not searched and not
    // counted as searched (a mount point is counted apart). A directory
    // that could not be opened (permission, I/O) still counts as entered,
    // and as unreadable; so does one whose listing broke off, searched as
    // far as it was listed.
    if (!l->dir.is_open()) {
      if (!not_opened(top, *here, c, l->open_error)) return;
    } else if (l->list_error) {
      ++unreadable_;
    }
    ++visited_;
    if (visited_ % kDiscoverEvery == 0) {
      std::string path = platform::to_text_lossy(path_of(c.name));
      ProgressEvent ev{"discover", 0, 0, std::move(path), found_.size(), 0};
      emit_progress(emitter_, kScanProgress, ev);
    }
    if (l->dir.is_open()) {
      Level level = make_level(*l, top.in_hidden || c.hidden, c.exclude);
      dirs_.push(std::move(l->dir), c.name);
      stack_.push_back(std::move(level));
      schedule(stack_.back(), *dirs_.dir(dirs_.depth() - 1));  // just pushed: open
    }
  }

  EventEmitter& emitter_;
  const PathString& root_;
  std::vector<PathString>& found_;
  std::uint64_t& visited_;
  const std::function<void(FoundDir)>& on_found_;
  const WalkRules& rules_;
  std::vector<PathString> names_;     // to match, as the system spells them
  std::vector<PathString> built_in_;  // default_targets(): the names a project must vouch for
  const int max_ahead_;
  int ahead_ = 0;  // listings scheduled and not yet taken by the walk
  std::uint64_t unreadable_ = 0;
  std::uint64_t not_entered_ = 0;
  bool exhausted_ = false;  // out of descriptors even after waiting: the walk ends
  platform::DirStack dirs_;
  // An explicit stack instead of recursion: no depth limit.
  std::vector<Level> stack_;
  // Last, so that on any exit the helpers are joined before anything they
  // might use goes away.
  ReadAhead helpers_;
};

}  // namespace

Discovery discover_dirs(EventEmitter& emitter, const PathString& dir,
                        const std::vector<std::string>& names, std::vector<PathString>& found,
                        std::uint64_t& visited, const std::function<void(FoundDir)>& on_found,
                        const platform::WalkBudget* budget, platform::DirId* start_id,
                        const WalkRules& rules) {
  Discovery outcome;
  if (rules.exclude.excluded) return outcome;
  platform::Outcome<platform::Dir> opened = platform::open_dir(dir, platform::Follow::kYes);
  if (!opened) {
    outcome.error = opened.error();
    return outcome;
  }
  platform::Dir start = std::move(*opened);
  if (start_id) *start_id = platform::dir_id(start).value_or(platform::DirId{});
  // Shared out with the start already open, which it counts.
  const platform::WalkBudget own_budget = budget ? *budget : platform::walk_budget();
  return Discovering(emitter, dir, names, found, visited, on_found, rules, std::move(start),
                     own_budget)
      .run();
}

namespace {

// The measuring stage. Each found directory is measured on oneTBB's pool as
// soon as discovery reports it, so that with a cold cache the disk works for
// both stages at once. Its "size" event waits until discovery is done: every
// "discover" event comes first, and the total is known only then.
class Measuring final {
 public:
  Measuring(const PathString& root, EventEmitter& emitter, const platform::WalkBudget& budget,
            const std::atomic<bool>* stop = nullptr)
      : root_(root),
        emitter_(emitter),
        stop_(stop),
        budget_(budget),
        parallelism_(tbb::global_control::max_allowed_parallelism, budget.walks),
        arena_(static_cast<int>(budget.walks)) {}
  Measuring(const Measuring&) = delete;
  Measuring& operator=(const Measuring&) = delete;
  // No task may outlive what it writes to, whatever way the scan ends.
  ~Measuring() {
    arena_.execute([&] { group_.wait(); });
  }

  // From the discovery thread: one more found directory. Its parent stays
  // open until it is measured while the budget allows; beyond that it is
  // reached again by name from the start.
  void add(FoundDir found) {
    Slot& slot = slots_.emplace_back();
    slot.dir.in_hidden = found.in_hidden;
    slot.found = std::move(found);
    if (slot.found.parent && held_.load() < budget_.held_parents) {
      ++held_;
      slot.holds_parent = true;
    } else {
      slot.found.parent.reset();
    }
    arena_.execute([&] { group_.run([this, &slot] { measure(slot); }); });
  }

  // After discovery: the held events go out, the rest follow as their
  // directories are measured; then the records, sorted, with their totals.
  ScanReport finish(std::uint64_t unreadable) {
    std::vector<const Slot*> held;
    {
      std::lock_guard<std::mutex> lock(mu_);
      total_ = slots_.size();
      total_known_ = true;
      held.swap(held_events_);
    }
    for (const Slot* slot : held) {
      if (stopping()) break;
      emit_size(*slot);
    }
    arena_.execute([&] { group_.wait(); });

    std::vector<PathString> found;
    std::vector<std::vector<PathString>> work_trees;
    std::vector<Slot*> kept;
    found.reserve(slots_.size());
    work_trees.reserve(slots_.size());
    // A stopped scan keeps only what was measured to the end: a partial
    // size is never shown.
    for (Slot& slot : slots_) {
      unreadable += slot.unreadable;
      if (!slot.measured) continue;
      kept.push_back(&slot);
      found.push_back(std::move(slot.found.path));
      work_trees.push_back(std::move(slot.work_trees));
    }
    // Out of descriptors: the scan fails; the git step would only wait again.
    if (exhausted()) return {};
    // After the sizes, so that the "size" events come as before. Kept after
    // a stop too: the count of tracked files is what warns before a cleanup.
    const std::vector<Tracked> tracked = count_tracked(root_, found, work_trees);
    ScanReport report;
    report.dirs.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      kept[i]->dir.tracked = tracked[i].files;
      kept[i]->dir.tracked_unknown = tracked[i].unknown;
      report.dirs.push_back(std::move(kept[i]->dir));
    }
    std::stable_sort(
        report.dirs.begin(), report.dirs.end(),
        [](const CleanableDir& a, const CleanableDir& b) { return a.bytes > b.bytes; });
    for (const auto& d : report.dirs)
      report.total_bytes = platform::add_sizes(report.total_bytes, d.bytes);
    report.total_count = report.dirs.size();
    report.unreadable = unreadable;
    report.stopped = stopping();
    return report;
  }

 private:
  // A deque: adding a slot never moves the ones being measured.
  struct Slot {
    FoundDir found;
    bool holds_parent = false;
    bool measured = false;         // false: left out of the report
    std::uint64_t unreadable = 0;  // directories of it that could not be read
    CleanableDir dir;
    std::vector<PathString> work_trees;
  };

  // The found directory, opened again as discovery saw it: from its parent
  // (or by name from the start), without following a link or crossing a
  // mount, and only if it is still the very directory discovery found.
  platform::Outcome<platform::Dir> open_found(Slot& slot) {
    FoundDir& f = slot.found;
    platform::Outcome<platform::Dir> dir = platform::Error::of(platform::ErrorKind::kOther);
    PathView names(f.names);
    if (f.parent) {
      names.remove_suffix(1);
      const std::size_t cut = names.rfind(PathString::value_type{0});
      if (cut != PathView::npos) names.remove_prefix(cut + 1);
      dir = platform::open_subdir(*f.parent, names);
      f.parent.reset();
      --held_;
    } else {
      const platform::Dir* at = f.start.get();
      for (std::size_t pos = 0; at && pos < names.size();) {
        const PathView name(names.data() + pos);
        pos += name.size() + 1;
        dir = platform::open_subdir(*at, name);
        at = dir ? &*dir : nullptr;
      }
    }
    f.start.reset();
    if (dir && platform::dir_id(*dir) != std::optional<platform::DirId>(f.id)) {
      return platform::Error::of(platform::ErrorKind::kChanged);
    }
    return dir;
  }

  bool stopping() const { return stop_ && stop_->load(std::memory_order_relaxed); }

 public:
  // A walk ran out of descriptors, even after waiting: the report would
  // leave out what it could not open.
  [[nodiscard]] bool exhausted() const { return exhausted_.load(); }

 private:
  void measure(Slot& slot) {
    if (stopping() || exhausted_.load(std::memory_order_relaxed)) return;
    CleanableDir& d = slot.dir;
    d.path = platform::to_text_lossy(slot.found.path);
    platform::Outcome<platform::Dir> start = open_found(slot);
    // Without its own date a record would claim to date from 1970.
    if (start && platform::dir_info(*start)) {
      // Looked for only where nothing beside vouched: one open, which fails
      // at once where there is no tag.
      d.marker = std::move(slot.found.marker);
      if (d.marker.empty() && has_cache_tag(*start)) d.marker = kCacheTag;
      platform::DirUsage usage =
          platform::measure_tree(std::move(*start), slot.found.path, budget_.walk_window, stop_);
      if (usage.exhausted) exhausted_ = true;
      if (usage.stopped || usage.exhausted) return;
      d.bytes = usage.bytes;
      d.disk_bytes = usage.disk_bytes;
      d.shared_bytes = usage.shared_bytes;
      d.newest = usage.newest;
      d.kind = kind_of(slot.found.path);
      d.project = project_of(root_, slot.found.path);
      slot.work_trees = std::move(usage.work_trees);
      slot.unreadable = usage.unreadable;
      slot.measured = true;
    } else if (start.error().kind() == platform::ErrorKind::kExhausted) {
      exhausted_ = true;
      return;
    } else if (start.error().kind() != platform::ErrorKind::kNotFound) {
      // Not gone, yet not what discovery saw or not readable: said, not shown.
      slot.unreadable = 1;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!total_known_) {
        held_events_.push_back(&slot);
        return;
      }
    }
    emit_size(slot);
  }

  void emit_size(const Slot& slot) {
    // After a stop the page waits for the report alone.
    if (stopping()) return;
    const std::uint64_t done = done_.fetch_add(1) + 1;
    std::uint64_t bytes = bytes_.load();
    while (!bytes_.compare_exchange_weak(bytes, platform::add_sizes(bytes, slot.dir.bytes))) {
    }
    bytes = platform::add_sizes(bytes, slot.dir.bytes);
    ProgressEvent ev{"size", done, total_, slot.dir.path, total_, bytes};
    emit_progress(emitter_, kScanProgress, ev);
  }

  const PathString& root_;
  EventEmitter& emitter_;
  const std::atomic<bool>* stop_;
  const platform::WalkBudget budget_;
  std::deque<Slot> slots_;            // in discovery order; written by the discovery thread only
  std::atomic<std::size_t> held_{0};  // found directories holding their parent open
  std::mutex mu_;
  bool total_known_ = false;              // guarded by mu_
  std::vector<const Slot*> held_events_;  // guarded by mu_: measured before the total was known
  std::uint64_t total_ = 0;               // set once, under mu_, before any event uses it
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> exhausted_{false};
  // As many threads as measuring walks, more than cores (see walk_budget).
  tbb::global_control parallelism_;
  tbb::task_arena arena_;
  tbb::task_group group_;  // last: waited for before the rest goes
};

// `exclude` (ScanOptions) as a tree of names below `root`; paths that do not
// exist or lie outside the root are left out.
WalkRules::Exclude exclusions_below(const PathString& root,
                                    const std::vector<std::string>& exclude) {
  WalkRules::Exclude tree;
  if (exclude.empty()) return tree;
  // Both sides with their links resolved, so that a root or a folder named
  // through a link still meets its excluded paths.
  const std::optional<PathString> real_root = platform::canonical_path(root);
  if (!real_root) return tree;
  const std::vector<PathView> root_parts = platform::path_components(*real_root);
  for (const std::string& text : exclude) {
    const std::optional<PathString> real = platform::canonical_path(platform::to_native(text));
    if (!real) continue;  // not there (yet): kept by the caller, ignored here
    const std::vector<PathView> parts = platform::path_components(*real);
    const std::size_t common = std::min(parts.size(), root_parts.size());
    if (!std::equal(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(common),
                    root_parts.begin())) {
      continue;  // elsewhere
    }
    WalkRules::Exclude* node = &tree;
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
      node = &node->below[PathString(parts[i])];
    }
    node->excluded = true;  // at the root or above it, the whole root
  }
  return tree;
}

}  // namespace

ScanReport measure_dirs(const PathString& root, std::vector<FoundDir> found,
                        EventEmitter& emitter) {
  Measuring measuring(root, emitter, platform::walk_budget());
  for (FoundDir& f : found) measuring.add(std::move(f));
  return measuring.finish(0);
}

Result<ScanReport> run_scan(EmitterPtr emitter, std::string root, std::vector<std::string> targets,
                            ScanOptions options) {
  for (const std::string& name : targets) {
    if (is_repository_folder(name)) {
      return Result<ScanReport>::failure("cannot look for " + name + ": " + name_problem(name),
                                         Cause{"invalid_target", name, ""});
    }
  }
  PathString root_path = platform::to_native(root);
  if (!platform::is_directory(root_path)) {
    return Result<ScanReport>::failure("目录不存在: " + root, Cause{"root_missing", root, ""});
  }
  std::vector<std::string> names = targets.empty() ? default_targets() : std::move(targets);
  std::vector<PathString> found;
  std::uint64_t visited = 0;
  WalkRules rules;
  rules.exclude = exclusions_below(root_path, options.exclude);
  rules.skip_hidden = options.skip_hidden;
  rules.stop = options.stop.get();
  // Below the least a scan can work with, it fails at once rather than
  // wait for descriptors that may never come.
  const std::size_t free = platform::descriptors_free();
  const std::size_t needed = platform::scan_descriptors_needed();
  if (free < needed) {
    return Result<ScanReport>::failure(platform::too_few_descriptors_text(free, needed),
                                       Cause{"too_few_descriptors", root, ""});
  }
  platform::WalkBudget budget = platform::walk_budget(free, std::thread::hardware_concurrency());
  // Fewer walks where the system lets the process start fewer threads; the
  // read-ahead's helpers (one fewer than the cores) are served first.
  const std::size_t helpers = std::max(1u, std::thread::hardware_concurrency()) - 1;
  const std::size_t threads = threads_available(budget.walks - 1 + helpers);
  budget.walks = 1 + (threads > helpers ? threads - helpers : 0);
  Measuring measuring(root_path, *emitter, budget, rules.stop);
  platform::DirId root_id;
  Discovery discovery = discover_dirs(
      *emitter, root_path, names, found, visited,
      [&measuring](FoundDir f) { measuring.add(std::move(f)); }, &budget, &root_id, rules);
  if (discovery.error) {
    if (discovery.error.kind() == platform::ErrorKind::kExhausted)
      discovery.exhausted = true;
    else
      return Result<ScanReport>::failure(
          "无法读取目录: " + root + ": " + discovery.error.text(),
          Cause{"root_unreadable", root, error_code(discovery.error.kind())});
  }
  ScanReport report = measuring.finish(discovery.unreadable);
  // Out of descriptors, even after waiting: what could not be opened would
  // be missing from the report without a word.
  if (discovery.exhausted || measuring.exhausted()) {
    return Result<ScanReport>::failure(
        platform::too_few_descriptors_text(std::min(free, platform::descriptors_free()), needed),
        Cause{"too_few_descriptors", root, ""});
  }
  report.root_id = platform::text_of_dir_id(root_id);
  report.not_entered = discovery.not_entered;
  return Result<ScanReport>::success(std::move(report));
}

}  // namespace trovella::engine
