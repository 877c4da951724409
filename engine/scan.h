// Scanning: discovery of target directories below a root, then measuring.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/emitter.h"
#include "engine/platform/fs.h"
#include "engine/records.h"
#include "engine/result.h"

namespace trovella::engine {

using platform::PathString;
using platform::PathView;

// The 21 built-in directory names, in comparison order.
[[nodiscard]] std::vector<std::string> default_targets();

// True for the folders where version control keeps a repository's history
// (.git, .hg, .svn): no build brings one back, so no scan offers them.
[[nodiscard]] bool is_repository_folder(std::string_view name);

// Why `name` cannot be a directory name to look for, or "" when it can: it
// is empty, "." or "..", holds a separator ('/' or '\\') or a NUL, or is a
// repository's folder.
[[nodiscard]] std::string name_problem(std::string_view name);

// What a scan may be asked beyond its root and names.
struct ScanOptions {
  // Folders never entered nor reported, each with everything below it: whole
  // paths, compared component by component once links are resolved (a
  // sibling with a longer name is not one of them). One that does not exist,
  // or lies outside the root, changes nothing; one that is the root or holds
  // it leaves nothing to search. A found folder holding one is not reported,
  // since cleaning it up would remove what lies excluded inside.
  std::vector<std::string> exclude;
  // Hidden folders (platform::is_hidden_dir) are neither entered nor
  // reported; a found folder's own hidden name (".venv") still matches.
  bool skip_hidden = false;
  // Set from any thread to stop the scan: discovery and measuring end
  // promptly, and the report holds only the folders measured completely,
  // with `stopped` set.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The whole scan job: checks that `root` is a directory (following links),
// discovers, measures. Blocks the calling thread until done; the measuring
// stage runs on oneTBB's pool, with four threads per core (at most 64, and no
// more than the free descriptors allow) so that a cold cache has requests
// enough in flight, each found directory from the moment discovery reports
// it. Fails with "目录不存在: " + root when the root is no directory, and
// with "无法读取目录: " + root + ": " + the system's error when it cannot be
// opened or listed (say, a sandbox refusing the calls that list it): a root
// that cannot be read is no empty result. `targets` empty means
// default_targets(); one that is a repository's folder fails the scan
// before anything is read ("cannot look for .git: " + name_problem()).
// Other names are taken as they are: one that no directory can have finds
// nothing.
[[nodiscard]] Result<ScanReport> run_scan(EmitterPtr emitter, std::string root,
                                          std::vector<std::string> targets,
                                          ScanOptions options = {});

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
  PathString names;                             // from the start down to it, each followed by a NUL
  platform::DirId id;
  bool in_hidden = false;  // a hidden directory lies between the start and it
  // What vouches for it as discovery saw it: the project file beside it, or
  // its own name when that is none of default_targets() (the user chose
  // it); "" leaves measuring to look for a cache directory tag inside.
  std::string marker;
};

// What discovery could not do.
struct Discovery {
  platform::Error error;         // the start could not be opened or listed
  std::uint64_t unreadable = 0;  // directories below it that could not be opened or listed
  // Directories below it not entered because they are mount points or lie
  // on another device (another disk, a btrfs subvolume).
  std::uint64_t not_entered = 0;
  bool exhausted = false;  // it ran out of descriptors, even after waiting, and ended there
};

// Depth-first pre-order search below `dir` for directories named exactly like
// one of `names`. Never enters a match, never follows a link or crosses a
// mount point. Appends matches to `found`; counts every non-matching
// directory entered in `visited` and emits a "discover" event at every 48th.
// `on_found`, if given, is called with each match as soon as it is found.
// `start_id`, if given, receives the identity of the directory opened at
// `dir`, the one actually walked.
// Open directories are kept to `budget` (null: walk_budget() now). `rules`
// leave folders out and may stop the walk; each FoundDir says whether a
// hidden directory lies between `dir` and it (see platform::is_hidden_dir;
// its own name does not count) and what vouches for it beside it (see
// FoundDir::marker), from the names its parent's listing gave.
Discovery discover_dirs(EventEmitter& emitter, const PathString& dir,
                        const std::vector<std::string>& names, std::vector<PathString>& found,
                        std::uint64_t& visited, const std::function<void(FoundDir)>& on_found = {},
                        const platform::WalkBudget* budget = nullptr,
                        platform::DirId* start_id = nullptr, const WalkRules& rules = {});

// The size rule (see platform::dir_size).
using platform::dir_size;

// Measures every found directory in parallel (one "size" event each), then
// sorts largest first (stable) and totals. A directory that nothing beside
// vouched for gets kCacheTag as its marker when it holds a cache directory
// tag. A directory that cannot be opened
// as discovery saw it is left out: gone, it is not counted; otherwise (a
// link now, unreadable) it counts in `unreadable`, as do the directories
// below the found ones that could not be read.
[[nodiscard]] ScanReport measure_dirs(const PathString& root, std::vector<FoundDir> found,
                                      EventEmitter& emitter);

// `kind` and `project` of a found directory below `root`.
[[nodiscard]] std::string kind_of(const PathString& path);
[[nodiscard]] std::string project_of(const PathString& root, const PathString& path);

}  // namespace trovella::engine
