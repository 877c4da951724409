// A cleanup's removal of one path: which directory the path names,
// resolved once for every platform on the seam; removing what it resolved
// is each port's (remove_internal.h).
#pragma once

#include <optional>
#include <string>

#include "engine/platform/fs.h"

namespace trovella::platform {

// Removes the directory tree that `path` names, working only relative to open
// directory handles: a link to a directory at `path` itself is removed as a
// link (freeing 0), a link at any depth is removed without touching what it
// points to, a mount point is never entered (one at `path` fails with EBUSY,
// untouched; on Windows a mount point is a junction, removed as a link). A
// regular file, or a link to one, fails with ENOTDIR (267 on Windows) and is
// left alone. Entries that vanish meanwhile count as removed (and free
// nothing).
//
// `path` is UTF-8 text as a scan reports it. A component holding U+FFFD is
// matched against every entry of its parent whose lossy text equals it: one
// match is used, none is "not found", several fail as ambiguous, untouched.
// With `root` (the root text of the scan that reported `path`), `path` must
// lie beneath it and is resolved below the open root without following links
// or crossing mounts; otherwise it fails untouched (kOutsideRoot,
// kLinkOnTheWay). With `root_id` as well, the directory opened at `root` must
// be that one (same_root), or the path fails untouched (kRootChanged). Where a bind mount
// cannot be told from a plain directory (see open_subdir), it fails
// untouched with Error::of(kUnchecked). Without `root`, leading components
// resolve as the system resolves them, up to the first one holding U+FFFD;
// from there on no link or mount point is passed. A name is matched only on
// a listing that was read to its end: one that broke off is its error.
[[nodiscard]] RemoveResult remove_tree(const std::string& path,
                                       const std::optional<std::string>& root = std::nullopt,
                                       const std::optional<RootId>& root_id = std::nullopt);

// Moves the directory that `path` names, resolved as remove_tree resolves
// it (the same refusals, untouched), whole to the trash of its own file
// system (platform/trash.h); `freed` is 0. Never deletes anything.
[[nodiscard]] RemoveResult trash_tree(const std::string& path,
                                      const std::optional<std::string>& root = std::nullopt,
                                      const std::optional<RootId>& root_id = std::nullopt);

// The resolution remove_tree makes of `path` (the rules above), for every
// cleanup that takes a folder away: on success `parent` is the open
// directory holding the last component and `base` that component's native
// name, nothing touched; on failure the result says why, nothing touched.
[[nodiscard]] RemoveResult resolve_path(const std::string& path,
                                        const std::optional<std::string>& root,
                                        const std::optional<RootId>& root_id, Dir& parent,
                                        PathString& base);

}  // namespace trovella::platform
