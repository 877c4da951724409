// Scanning: discovery of target directories below a root, then measuring.
#pragma once

#include <cstdint>
#include <functional>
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

// The whole scan job: checks that `root` is a directory (following links),
// discovers, measures. Blocks the calling thread until done; the measuring
// stage runs on oneTBB's pool, with four threads per core (at most 64) so
// that a cold cache has requests enough in flight, each found directory from
// the moment discovery reports it. Fails only with
// "目录不存在: " + root. `targets` empty means default_targets().
[[nodiscard]] Result<ScanReport> run_scan(EmitterPtr emitter, std::string root,
                                          std::vector<std::string> targets);

// Depth-first pre-order search below `dir` for directories named exactly like
// one of `names`. Never enters a match, never follows a link or crosses a
// mount point. Appends matches to `found`; counts every non-matching
// directory entered in `visited` and emits a "discover" event at every 48th.
// `on_found`, if given, is called with each match as soon as it is found.
// `start_id`, if given, receives the identity of the directory opened at
// `dir`, the one actually walked (unchanged when it cannot be opened).
void discover_dirs(EventEmitter& emitter, const PathString& dir,
                   const std::vector<std::string>& names, std::vector<PathString>& found,
                   std::uint64_t& visited,
                   const std::function<void(const PathString&)>& on_found = {},
                   platform::DirId* start_id = nullptr);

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
