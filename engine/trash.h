// Moving the directory trees chosen by the user to the platform's trash,
// where they can be brought back: the cleanup for folders nothing vouches
// for. Shares run_delete's loop (remove.cc).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/emitter.h"
#include "engine/records.h"

namespace trovella::engine {

// Moves each path in order, one at a time, whole to the trash of its own
// file system (platform::trash_tree: the freedesktop.org Trash on Linux,
// the Recycle Bin on Windows), emitting one "delete-progress" event (phase
// "trash") after each. Every path is resolved and checked exactly as
// run_delete does, with `root`, `root_id` and `stop` meaning the same, and fails
// untouched where it would. A path that no trash can take (none on its
// disk, none can be made, one on another file system) fails with the code
// "no_trash" and stays where it is: nothing is ever deleted in its place.
// The report has run_delete's shape: `ok` counts the folders moved, and
// `freed_bytes` is 0, as nothing comes back to the disk until the trash is
// emptied (what they hold is what the scan measured; a move measures
// nothing, so it is one rename however big the folder). Blocks the calling
// thread.
[[nodiscard]] DeleteReport run_trash(EmitterPtr emitter, std::vector<std::string> paths,
                                     std::optional<std::string> root = std::nullopt,
                                     std::optional<std::string> root_id = std::nullopt,
                                     std::shared_ptr<const std::atomic<bool>> stop = nullptr);

}  // namespace trovella::engine
