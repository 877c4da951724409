// The measuring walk of one tree, and the size rule; portable, on the seam
// alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::platform {

// What the regular files below a directory hold, and how recent it is.
struct DirUsage {
  std::uint64_t bytes = 0;  // sum of the logical lengths, per name
  // Space allocated to every entry (each file once) and to the directories
  // themselves, as du counts it.
  std::uint64_t disk_bytes = 0;
  std::uint64_t shared_bytes = 0;  // part of disk_bytes of files also named outside
  // Newest modification or status change of the start and of the
  // directories, files and links below.
  std::int64_t newest = 0;
  // Directories at or below the start that hold a ".git" entry: the work
  // trees of repositories inside.
  std::vector<PathString> work_trees;
  // Directories at or below the start whose figures are missing: they could
  // not be opened or listed, or they are a boundary (a mount point or
  // another device), never entered.
  std::uint64_t unreadable = 0;
  // The start holds an entry named `keep_mark` (measure_tree's argument),
  // whatever it is.
  bool keep_mark = false;
  bool stopped = false;  // the walk was stopped before its end: the figures are partial
  // It ran out of descriptors, even after waiting, and ended there: the
  // figures are partial.
  bool exhausted = false;
};

// The usage of the tree below an open directory whose path is `start_path`
// (used only to name work trees); links and mount points below the start
// are neither entered nor counted; unreadable entries are skipped, and the
// directories they leave out counted in `unreadable`. Holds at most
// `window` levels below the start open (a scan's share: WalkBudget).
// Once `*stop` is set the walk ends soon after, with `stopped`. Portable, on
// the seam alone.
// `keep_mark`, when not empty, is a name looked for among the start's own
// entries (DirUsage::keep_mark).
[[nodiscard]] DirUsage measure_tree(Dir start, const PathString& start_path, std::size_t window,
                                    const std::atomic<bool>* stop = nullptr,
                                    const PathString& keep_mark = {});

// The size rule: the sum of the logical lengths of the regular files below
// `path`, as measure_tree counts them for a found folder; a link at `path`
// to a directory is followed; `path` naming a regular file gives its own
// length; a link to a file, a dangling link, anything else and a path that
// does not exist give 0. Never fails.
[[nodiscard]] std::uint64_t dir_size(const PathString& path);

}  // namespace trovella::platform
