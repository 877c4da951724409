// Deletion of directory trees chosen by the user.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/emitter.h"
#include "engine/platform/fs.h"
#include "engine/records.h"

namespace trovella::engine {

// Removes each path in order, one at a time, emitting one "delete-progress"
// event after each. Never fails as a whole: a path that cannot be removed
// becomes a DeleteFailure. `freed_bytes` counts the lengths of the regular
// files this call unlinked for the paths removed completely (at most
// UINT64_MAX: sums stop there); a failure's `removed_bytes` those it
// unlinked for that path before it stopped; `freed_disk_bytes` the space the
// file system gave back for all of them. With `root`
// (the root text of the scan that reported the paths), every path must lie
// beneath it, reached without links or mount points (platform::remove_tree).
// With `root_id` as well (the scan report's `root_id`), the directory at
// `root` must still be the one the scan walked, or every path fails
// untouched; a `root_id` that no scan could have given, or one without
// `root`, fails every path untouched too. Each failure carries its text and
// its code (DeleteFailure). `stop`, set from any thread, ends the cleanup
// after the path being removed: the paths after it are left untouched and
// counted in `cancelled`. Blocks the calling thread.
[[nodiscard]] DeleteReport run_delete(EmitterPtr emitter, std::vector<std::string> paths,
                                      std::optional<std::string> root = std::nullopt,
                                      std::optional<std::string> root_id = std::nullopt,
                                      std::shared_ptr<const std::atomic<bool>> stop = nullptr);

}  // namespace trovella::engine
