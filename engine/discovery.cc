// Discovery: the walk that finds the directories to measure.
#include "engine/discovery.h"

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
#include "engine/scan.h"
#include "engine/threads.h"
#include "engine/walk/budget.h"
#include "engine/walk/dir_stack.h"
#include "engine/walk/paths.h"

namespace trovella::engine {

namespace {

constexpr std::uint64_t kDiscoverEvery = 48;

}  // namespace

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
  bool kept = false;          // it or a directory above it, the start included, holds a keep mark
  const WalkRules::Exclude* exclude = nullptr;
  ProjectFiles files;  // its project files: what vouches for the matches in it
};

// A child that could not be examined, or opened, for lack of permission:
// when its parent can be listed but not searched, every child fails alike,
// and it is the parent that counts once as unreadable.
enum class Denied : std::uint8_t { kChild, kParent };

// What one walk found, in the order it found it, and the parts of its tree
// it gave to other walks since: the walk's order is its own finds, then the
// parts given away, the last given first (see Walk::give_away).
struct Part {
  struct Find {
    PathString path;
    std::size_t sequence;  // FoundDir::sequence
  };
  std::vector<Find> finds;
  std::vector<Part*> given;
};

// Work for one walk: the children of `base` not yet handled, as a level of
// their own.
struct Job {
  std::shared_ptr<const platform::Dir> base;
  platform::NameList names;  // from the start down to base
  Level level;
  Part* part = nullptr;  // where its finds go
};

class Walk;

// Discovery: a depth-first walk below the start. Its order, counts and
// events are the sequential walk's whichever way it is done:
//
// On one core (or where the descriptors allow only one window), one walk
// does it all. With a cold cache most of its time is then waiting for the
// disk: helper threads open and list, ahead of the walk, the subdirectories
// it will enter next (see ReadAhead); the walk takes each listing when it
// gets there, or reads it itself if no helper has started on it yet. In a
// scan, where the measuring keeps every core busy, handing over listings
// that come from the cache costs more than reading them (see ListingPace):
// there the walk reads ahead only while listings take long. Alone, its
// helpers have cores to themselves and always read ahead.
//
// On more cores, as many walks as the descriptors allow share the tree out:
// each walks its part depth first, and while another walk is idle and no
// part is waiting, gives away the children not yet handled of its
// shallowest level that has any. Everything the walk found before lies
// before them in the sequential order, and everything it finds after lies
// within the child it is in, so before them too: the found list is each
// part's finds followed by the parts it gave away, the last given first.
// Each walk waits for the disk on its own, so there is no read-ahead.
class Discovering final {
 public:
  // Descriptors: the open levels of the walks, the listings read ahead (each
  // holding its directory and, until read, its parent's) and the parents of
  // found directories share `budget`, so a low limit means a shallower
  // window or fewer walks, never a miss.
  Discovering(EventEmitter& emitter, const PathString& root, const std::vector<std::string>& names,
              const std::function<void(FoundDir)>& on_found, const WalkRules& rules,
              platform::Dir start, const platform::WalkBudget& budget)
      : emitter_(emitter),
        root_(root),
        on_found_(on_found),
        rules_(rules),
        budget_(budget),
        start_(std::make_shared<const platform::Dir>(std::move(start))),
        walks_(std::max<std::size_t>(budget.discovery_walks, 1)) {
    for (const std::string& n : names) names_.push_back(platform::to_native(n));
    for (const std::string& n : default_targets()) built_in_.push_back(platform::to_native(n));
  }
  Discovering(const Discovering&) = delete;
  Discovering& operator=(const Discovering&) = delete;

  Discovery run(std::vector<PathString>& found, std::uint64_t& visited);

 private:
  friend class Walk;

  bool stopping() const {
    return exhausted_.load(std::memory_order_relaxed) ||
           (rules_.stop && rules_.stop->load(std::memory_order_relaxed));
  }

  bool is_match(PathView name) const {
    return std::any_of(names_.begin(), names_.end(),
                       [&](const PathString& n) { return PathView(n) == name; });
  }

  // The children of a directory, without those the rules leave out: they
  // are neither listed ahead, entered, counted nor reported. The level takes
  // the listing's project files.
  Level make_level(Listing& listing, bool in_hidden_dir, const WalkRules::Exclude* exclude,
                   bool kept_above = false) const {
    Level level;
    level.in_hidden = in_hidden_dir;
    level.kept = kept_above || listing.keep_mark;
    level.exclude = exclude;
    level.files = std::move(listing.files);
    std::size_t i = 0;
    for (const PathView name : listing.subdirs) {
      Child c{PathString(name), is_match(name), nullptr, listing.hidden[i++], nullptr};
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

  // What vouches for the match `name` of a level: a project file beside
  // it, or the name itself when the user chose it.
  std::string marker(const Level& top, PathView name) const {
    const bool built_in = std::any_of(built_in_.begin(), built_in_.end(),
                                      [&](const PathString& n) { return PathView(n) == name; });
    return built_in ? top.files.beside(name) : platform::to_text_lossy(name);
  }

  Part* new_part() {
    std::lock_guard<std::mutex> lock(mu_);
    return &parts_.emplace_back();
  }

  // Whether a walk should give part of its tree away now: another is idle
  // and nothing is waiting for it.
  bool wanted() const {
    return idle_.load(std::memory_order_relaxed) > 0 &&
           waiting_.load(std::memory_order_relaxed) == 0;
  }
  void give(Job job);
  // One thread's share: jobs until none is left and no walk may give more.
  void work();

  EventEmitter& emitter_;
  const PathString& root_;
  const std::function<void(FoundDir)>& on_found_;
  const WalkRules& rules_;
  const platform::WalkBudget& budget_;
  const std::shared_ptr<const platform::Dir> start_;
  const std::size_t walks_;           // walks at once, at most
  std::vector<PathString> names_;     // to match, as the system spells them
  std::vector<PathString> built_in_;  // default_targets(): the names a project must vouch for

  std::atomic<std::uint64_t> visited_{0};
  std::atomic<std::size_t> found_{0};  // also each found directory's sequence number
  std::atomic<std::uint64_t> unreadable_{0};
  std::atomic<std::uint64_t> not_entered_{0};
  std::atomic<bool> exhausted_{false};  // out of descriptors even after waiting: the walk ends
  ListingPace pace_;                    // of every walk's listings

  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Job> jobs_;                // guarded by mu_: parts waiting for a walk
  std::size_t busy_ = 0;                 // guarded by mu_: walks under way
  std::deque<Part> parts_;               // guarded by mu_ (stable addresses)
  std::atomic<std::size_t> idle_{0};     // threads waiting for a job
  std::atomic<std::size_t> waiting_{0};  // jobs_.size()
};

// One walk over a job's part of the tree, on one thread.
class Walk final {
 public:
  Walk(Discovering& d, Job job, std::size_t window, int max_ahead, unsigned helpers)
      : d_(d),
        part_(job.part),
        prefix_(std::move(job.names)),
        max_ahead_(max_ahead),
        pace_(d.pace_),
        dirs_(std::move(job.base), window),
        helpers_(helpers) {
    stack_.push_back(std::move(job.level));
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void run() {
    schedule(stack_.back(), *dirs_.dir(0));  // the base is always open
    while (!stack_.empty() && !d_.stopping()) {
      if (d_.walks_ > 1 && d_.wanted()) give_away();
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
        if (at.error().kind() == platform::ErrorKind::kExhausted) d_.exhausted_ = true;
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
  }

 private:
  // The children not yet handled of the shallowest level that has any, as
  // a job for another walk (none are listed ahead: a walk among others
  // reads no listing ahead). A walk keeps the first child of a level it
  // has only just entered: it does some work of each job it takes, rather
  // than hand the job on whole while others are idle.
  void give_away() {
    std::size_t i = 0;
    std::size_t cut = 0;
    for (; i < stack_.size(); ++i) {
      cut = std::max<std::size_t>(stack_[i].next, i + 1 == stack_.size() ? 1 : 0);
      if (cut < stack_[i].children.size()) break;
    }
    if (i == stack_.size()) return;
    platform::Outcome<std::shared_ptr<const platform::Dir>> base = dirs_.dir(i);
    if (!base) return;  // this walk finds out why when it gets there
    Level& from = stack_[i];
    Job job;
    job.base = std::move(*base);
    job.names = prefix_;
    for (std::size_t k = 1; k <= i; ++k) job.names.push_back(dirs_.name(k));
    job.level.in_hidden = from.in_hidden;
    job.level.kept = from.kept;
    job.level.exclude = from.exclude;
    job.level.files = from.files;
    job.level.children.assign(
        std::make_move_iterator(from.children.begin() + static_cast<std::ptrdiff_t>(cut)),
        std::make_move_iterator(from.children.end()));
    from.children.erase(from.children.begin() + static_cast<std::ptrdiff_t>(cut),
                        from.children.end());
    from.scheduled = std::min(from.scheduled, cut);
    job.part = d_.new_part();
    part_->given.push_back(job.part);
    d_.give(std::move(job));
  }

  // The walk's full path of `name` in the top level, made only when reported.
  PathString path_of(PathView name) const {
    PathString path = d_.root_;
    for (const PathView n : prefix_) platform::join_path(path, n);
    path = dirs_.path_of_level(std::move(path), dirs_.depth() - 1);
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
    if (max_ahead_ == 0 || (d_.on_found_ && !pace_.read_ahead())) return;
    while (level.scheduled < level.children.size() && ahead_ < max_ahead_) {
      Child& c = level.children[level.scheduled++];
      if (c.match) continue;
      new_listing(parent, c);
      helpers_.push(c.listing);
    }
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
    const std::size_t sequence = d_.found_.fetch_add(1);
    part_->finds.push_back({path_of(c.name), sequence});
    if (!d_.on_found_) return;
    FoundDir f{
        part_->finds.back().path, here, d_.start_, {}, *id, top.in_hidden, d_.marker(top, c.name),
        pace_.read_ahead()};
    f.kept = top.kept;
    f.sequence = sequence;
    for (const PathView n : prefix_) f.names.push_back(n);
    for (std::size_t i = 1; i < dirs_.depth(); ++i) f.names.push_back(dirs_.name(i));
    f.names.push_back(c.name);
    d_.on_found_(std::move(f));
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
        ++d_.not_entered_;
        return false;
      case platform::ErrorKind::kExhausted:
        d_.exhausted_ = true;
        return false;
      case platform::ErrorKind::kDenied:
        if ((denied_by ? *denied_by : denied(here, c)) == Denied::kParent) {
          // Listed, but not searchable: nothing in it can be reached.
          ++d_.unreadable_;
          top.next = top.children.size();
          return false;
        }
        ++d_.unreadable_;
        return true;
      default:
        ++d_.unreadable_;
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
    pace_.note(l->took);
    schedule(top, here);
    // Vanished, swapped for a link, or a mount point: not searched and not
    // counted as searched (a mount point is counted apart). A directory
    // that could not be opened (permission, I/O) still counts as entered,
    // and as unreadable; so does one whose listing broke off, searched as
    // far as it was listed.
    if (!l->dir.is_open()) {
      if (!not_opened(top, *here, c, l->open_error)) return;
    } else if (l->list_error) {
      ++d_.unreadable_;
    }
    if ((d_.visited_.fetch_add(1) + 1) % kDiscoverEvery == 0) {
      std::string path = platform::to_text_lossy(path_of(c.name));
      ProgressEvent ev{"discover", 0, 0, std::move(path), d_.found_.load(), 0};
      emit_progress(d_.emitter_, kScanProgress, ev);
    }
    if (l->dir.is_open()) {
      Level level = d_.make_level(*l, top.in_hidden || c.hidden, c.exclude, top.kept);
      dirs_.push(std::move(l->dir), c.name);
      stack_.push_back(std::move(level));
      schedule(stack_.back(), *dirs_.dir(dirs_.depth() - 1));  // just pushed: open
    }
  }

  Discovering& d_;
  Part* const part_;
  const platform::NameList prefix_;  // from the start down to the base
  const int max_ahead_;
  int ahead_ = 0;      // listings scheduled and not yet taken by the walk
  ListingPace& pace_;  // whether to read ahead now, and whether the disk is read
  platform::DirStack dirs_;
  // An explicit stack instead of recursion: no depth limit.
  std::vector<Level> stack_;
  // Last, so that on any exit the helpers are joined before anything they
  // might use goes away.
  ReadAhead helpers_;
};

void Discovering::give(Job job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    waiting_ = jobs_.size();
  }
  ready_.notify_one();
}

void Discovering::work() {
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      ready_.wait(lock, [&] { return !jobs_.empty() || busy_ == 0; });
      --idle_;
      if (jobs_.empty()) break;
      // The newest: the deepest part, so the parts stay few and small.
      job.emplace(std::move(jobs_.back()));
      jobs_.pop_back();
      waiting_ = jobs_.size();
      ++busy_;
    }
    if (!stopping()) {
      Walk(*this, std::move(*job), budget_.discovery_walk_window, 0, 0).run();
    }
    job.reset();  // its directory closed before another walk starts
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = --busy_ == 0 && jobs_.empty();
    }
    if (last) ready_.notify_all();
  }
  ready_.notify_all();  // the others see the same
}

Discovery Discovering::run(std::vector<PathString>& found, std::uint64_t& visited) {
  Discovery outcome;
  Job root;
  {
    Listing listing;
    listing.read(*start_);
    if (listing.list_error) {
      outcome.error = listing.list_error;
      return outcome;
    }
    root.level =
        make_level(listing, false, rules_.exclude.below.empty() ? nullptr : &rules_.exclude);
  }
  root.base = start_;
  root.part = new_part();
  Part* const first = root.part;
  if (walks_ <= 1) {
    // One walk, its window and the read-ahead's share of the descriptors,
    // with helpers one fewer than the processors, since the walk itself
    // keeps one busy.
    const int max_ahead = static_cast<int>(std::min(budget_.read_ahead, platform::kMaxReadAhead));
    const unsigned helpers = max_ahead > 0 ? static_cast<unsigned>(thread_share().helpers) : 0;
    Walk(*this, std::move(root), budget_.discovery_window, max_ahead, helpers).run();
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(root));
      waiting_ = 1;
    }
    std::vector<std::thread> threads;
    // Fewer walks where the system starts fewer threads.
    try {
      for (std::size_t i = 1; i < walks_; ++i) threads.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
    work();
    for (std::thread& t : threads) t.join();
  }
  // The walk's order: each part's finds, then the parts it gave away, the
  // last given first.
  std::vector<Part*> pending{first};
  while (!pending.empty()) {
    Part* part = pending.back();
    pending.pop_back();
    for (Part::Find& f : part->finds) {
      found.push_back(std::move(f.path));
      outcome.order.push_back(f.sequence);
    }
    pending.insert(pending.end(), part->given.begin(), part->given.end());
  }
  visited += visited_.load();
  outcome.unreadable = unreadable_.load();
  outcome.not_entered = not_entered_.load();
  outcome.exhausted = exhausted_.load();
  return outcome;
}

}  // namespace

Discovery discover_dirs(EventEmitter& emitter, const PathString& dir,
                        const std::vector<std::string>& names, std::vector<PathString>& found,
                        std::uint64_t& visited, const std::function<void(FoundDir)>& on_found,
                        const platform::WalkBudget* budget, platform::RootId* start_id,
                        const WalkRules& rules) {
  Discovery outcome;
  if (rules.exclude.excluded) return outcome;
  platform::Outcome<platform::Dir> opened = platform::open_dir(dir, platform::Follow::kYes);
  if (!opened) {
    outcome.error = opened.error();
    return outcome;
  }
  platform::Dir start = std::move(*opened);
  if (start_id) *start_id = platform::root_identity(start).value_or(platform::RootId{});
  // Shared out with the start already open, which it counts.
  platform::WalkBudget own_budget = budget ? *budget : platform::walk_budget();
  // Never more walks than the system lets the process start threads for.
  if (!budget) {
    own_budget.discovery_walks = std::min(own_budget.discovery_walks, thread_share().helpers + 1);
  }
  return Discovering(emitter, dir, names, on_found, rules, std::move(start), own_budget)
      .run(found, visited);
}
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

}  // namespace trovella::engine
