// Scanning: discovery of target directories below a root, then measuring.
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
#include "engine/records.h"
#include "engine/result.h"

namespace trovella::engine {

using platform::PathString;
using platform::PathView;

// The 21 built-in directory names, in comparison order.
[[nodiscard]] std::vector<std::string> default_targets();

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
// stage runs on oneTBB's pool, with four threads per core (at most 64) so
// that a cold cache has requests enough in flight, each found directory from
// the moment discovery reports it. Fails only with
// "目录不存在: " + root. `targets` empty means default_targets().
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

// Depth-first pre-order search below `dir` for directories named exactly like
// one of `names`. Never enters a match, never follows a link or crosses a
// mount point. Appends matches to `found`; counts every non-matching
// directory entered in `visited` and emits a "discover" event at every 48th.
// `on_found`, if given, is called with each match as soon as it is found.
// With `in_hidden`, each match also appends there, before `on_found` runs,
// whether a hidden directory lies between `dir` and it (see
// platform::is_hidden_dir; its own name does not count).
void discover_dirs(EventEmitter& emitter, const PathString& dir,
                   const std::vector<std::string>& names, std::vector<PathString>& found,
                   std::uint64_t& visited,
                   const std::function<void(const PathString&)>& on_found = {},
                   const WalkRules& rules = {}, std::vector<bool>* in_hidden = nullptr);

// `exclude` (ScanOptions) as a tree of names below `root`; paths that do not
// exist or lie outside the root are left out.
[[nodiscard]] WalkRules::Exclude exclusions_below(const PathString& root,
                                                  const std::vector<std::string>& exclude);

// Sum of the lengths of the regular files below `path`; see platform::dir_size.
[[nodiscard]] std::uint64_t dir_size(const PathString& path);

// Measures every found directory in parallel (one "size" event each), then
// sorts largest first (stable) and totals.
[[nodiscard]] ScanReport measure_dirs(const PathString& root, const std::vector<PathString>& found,
                                      EventEmitter& emitter);

// `kind` and `project` of a found directory below `root`.
[[nodiscard]] std::string kind_of(const PathString& path);
[[nodiscard]] std::string project_of(const PathString& root, const PathString& path);

}  // namespace trovella::engine
