// Discovery: the sequential walk that finds the directories to measure.
#include "engine/discovery.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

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

// Discovery is a strictly sequential walk (its order and events depend on
// it), but with a cold cache most of its time is waiting for the disk.
// Helper threads then open and list, ahead of the walk, the subdirectories
// it will enter next (see ReadAhead); the walk takes each listing when it
// gets there, or reads it itself if no helper has started on it yet. In a
// scan, where the measuring keeps every core busy, handing over listings
// that come from the cache costs more than reading them (see ListingPace):
// there the walk reads ahead only while listings take long. Alone, its
// helpers have cores to themselves and always read ahead.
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
  // One fewer than the processors, since the walk itself keeps one busy,
  // and no more than the system lets the process start.
  static unsigned helper_threads(int max_ahead) {
    return max_ahead > 0 ? static_cast<unsigned>(thread_share().helpers) : 0;
  }

  bool stopping() const { return rules_.stop && rules_.stop->load(std::memory_order_relaxed); }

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
    if (on_found_ && !pace_.read_ahead()) return;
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
    FoundDir f{found_.back(), here,          *dirs_.dir(0),       {},
               *id,           top.in_hidden, marker(top, c.name), pace_.read_ahead()};
    for (std::size_t i = 1; i < dirs_.depth(); ++i) f.names.push_back(dirs_.name(i));
    f.names.push_back(c.name);
    f.kept = top.kept;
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
      ++unreadable_;
    }
    ++visited_;
    if (visited_ % kDiscoverEvery == 0) {
      std::string path = platform::to_text_lossy(path_of(c.name));
      ProgressEvent ev{"discover", 0, 0, std::move(path), found_.size(), 0};
      emit_progress(emitter_, kScanProgress, ev);
    }
    if (l->dir.is_open()) {
      Level level = make_level(*l, top.in_hidden || c.hidden, c.exclude, top.kept);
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
  int ahead_ = 0;     // listings scheduled and not yet taken by the walk
  ListingPace pace_;  // whether to read ahead now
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
  const platform::WalkBudget own_budget = budget ? *budget : platform::walk_budget();
  return Discovering(emitter, dir, names, found, visited, on_found, rules, std::move(start),
                     own_budget)
      .run();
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
