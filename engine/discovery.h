// Discovery: the walk below a scan's root that finds the directories to
// measure. For the scan job (scan.cc), the benchmarks and the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/emitter.h"
#include "engine/platform/fs.h"
#include "engine/walk/budget.h"
#include "engine/walk/name_list.h"

namespace trovella::engine {

using platform::PathString;
using platform::PathView;

// Discovery's rules beyond the names.
struct WalkRules {
  // Paths never entered nor reported, as a tree of names below the start of
  // the walk; a node with `excluded` set is one of them.
  struct Exclude {
    std::map<PathString, Exclude> below;
    bool excluded = false;
  };
  Exclude exclude;
  bool skip_hidden = false;                 // hidden directories are not entered
  const std::atomic<bool>* stop = nullptr;  // once set, the walk ends at its next step
};

// A found directory as discovery saw it, for measuring to open again from
// its parent's descriptor without following links: never another directory
// put in its place, nor what a link put there points to.
struct FoundDir {
  PathString path;                              // what reports show
  std::shared_ptr<const platform::Dir> parent;  // its parent, kept open (may be dropped)
  std::shared_ptr<const platform::Dir> start;   // where discovery started
  platform::NameList names;                     // from the start down to it
  platform::DirId id;
  bool in_hidden = false;  // a hidden directory lies between the start and it
  // What vouches for it as discovery saw it: the project file beside it, or
  // its own name when that is none of default_targets() (the user chose
  // it); "" leaves measuring to look for a cache directory tag inside.
  std::string marker;
  // Listings came slowly when it was found: the disk, not the cache, is
  // being read (see ListingPace).
  bool from_disk = false;
  // A keep mark (kKeepMark) lies in a folder from the start down to its
  // parent.
  bool kept = false;
  // Its place among the found directories in the order they were found,
  // which with several walks at once is not the walk's order (see
  // Discovery::order).
  std::size_t sequence = 0;
};

// What discovery could not do.
struct Discovery {
  platform::Error error;         // the start could not be opened or listed
  std::uint64_t unreadable = 0;  // directories below it that could not be opened or listed
  // Directories below it not entered because they are mount points or lie
  // on another device (another disk, a btrfs subvolume).
  std::uint64_t not_entered = 0;
  bool exhausted = false;  // it ran out of descriptors, even after waiting, and ended there
  // The found directories' FoundDir::sequence in the walk's order (depth
  // first, each directory's entries in listing order), the order of
  // `found`.
  std::vector<std::size_t> order;
};

// Depth-first pre-order search below `dir` for directories named exactly like
// one of `names`. Never enters a match, never follows a link or crosses a
// mount point. Appends matches to `found`; counts every non-matching
// directory entered in `visited` and emits a "discover" event at every 48th.
// `on_found`, if given, is called with each match as soon as it is found,
// from several threads at once where several walks share the tree out
// (see WalkBudget::discovery_walks); `found` and Discovery::order still
// come in the walk's order.
// `start_id`, if given, receives the identity of the directory opened at
// `dir`, the one actually walked. With `on_found`, listings are read ahead
// only while they come slowly (the measuring that `on_found` feeds keeps the
// cores busy); without, always.
// Open directories and walks are kept to `budget` (null: walk_budget() now,
// with no more walks than thread_share() gives threads for). `rules`
// leave folders out and may stop the walk; each FoundDir says whether a
// hidden directory lies between `dir` and it (see platform::is_hidden_dir;
// its own name does not count) and what vouches for it beside it (see
// FoundDir::marker), from the names its parent's listing gave.
Discovery discover_dirs(EventEmitter& emitter, const PathString& dir,
                        const std::vector<std::string>& names, std::vector<PathString>& found,
                        std::uint64_t& visited, const std::function<void(FoundDir)>& on_found = {},
                        const platform::WalkBudget* budget = nullptr,
                        platform::RootId* start_id = nullptr, const WalkRules& rules = {});

// `exclude` (ScanOptions) as a tree of names below `root`; paths that do not
// exist or lie outside the root are left out.
[[nodiscard]] WalkRules::Exclude exclusions_below(const PathString& root,
                                                  const std::vector<std::string>& exclude);

}  // namespace trovella::engine
