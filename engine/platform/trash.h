// Moving a folder to the platform's trash: the part of the seam that each
// port implements for it (trash_posix.cc: the freedesktop.org Trash;
// trash_windows.cc: the Recycle Bin). Includes no operating-system header.
#pragma once

#include "engine/platform/fs.h"

namespace trovella::platform {

// Moves the entry `base` of the open `parent` (a directory, or a link to
// one, as a cleanup's resolution left it) to the trash of its own file
// system, whole, without copying anything: on Linux a rename into
// `files/` of that file system's Trash after its `info/` file was written;
// on Windows the shell's move to the Recycle Bin. What cannot be moved so
// (no trash there, none can be made, a trash on another file system, an
// entry the Recycle Bin would delete for good) fails with the entry left
// where it is: nothing is ever deleted in its place. A file, or a link to
// one, fails with ENOTDIR (267), a mount point with kMountPoint, untouched.
// `freed` is always 0: nothing comes back to the disk. Blocks the caller.
[[nodiscard]] RemoveResult trash_resolved(Dir parent, const PathString& base);

}  // namespace trovella::platform
