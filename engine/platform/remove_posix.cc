// Removal of directory trees on POSIX, relative to open descriptors only.
//
// Nothing here resolves a path below the one requested: every entry is opened
// or unlinked by name relative to its parent's open descriptor, and
// directories are opened with O_NOFOLLOW, so a directory swapped for a link
// half-way through can never lead the removal out of the tree.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/platform/fault_internal.h"
#include "engine/platform/fs.h"
#include "engine/platform/fs_posix_internal.h"
#include "engine/platform/remove_internal.h"
#include "engine/walk/budget.h"
#include "engine/walk/dir_stack.h"
#include "engine/walk/resolve.h"

namespace trovella::platform {

namespace {

constexpr int kRemoveAttempts = 50;

// A directory that we own but cannot write to gets its owner's write bit
// back, so that its entries can be removed (a read-only directory is no
// protection against a deletion the user asked for).
void make_writable(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR)) {
    fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  }
}

// unlinkat with the retries of a removal: a name that is already gone counts
// as removed (`removed` stays false then); a directory that still reports
// entries is tried again.
Error remove_name(int dirfd, const char* name, int flags, bool* removed = nullptr) {
  if (Error e = fault_before(SeamCall::kRemove, name)) return e;
  for (int attempt = 1;; ++attempt) {
    if (unlinkat(dirfd, name, flags) == 0) {
      if (removed) *removed = true;
      return {};
    }
    if (errno == ENOENT) return {};
    if (errno == EINTR) continue;
    if (errno != ENOTEMPTY || attempt >= kRemoveAttempts) return Error::native(errno);
    sched_yield();
  }
}

// Opens the entry `name` of `dirfd` to remove what is in it, never through
// a link. O_DIRECTORY|O_NOFOLLOW reports a link as kNotDirectory (kLink on
// some systems).
Outcome<Dir> open_to_remove(int dirfd, const char* name) {
  if (Error e = fault_before(SeamCall::kOpenToRemove, name)) return e;
  Dir dir = DirAccess::adopt(retry_open(dirfd, name, kDirFlags | O_NOFOLLOW));
  if (!dir.is_open()) return Error::native(errno);
  return dir;
}

bool is_link_or_file(const Error& e) {
  return e.kind() == ErrorKind::kNotDirectory || e.kind() == ErrorKind::kLink;
}

// `name` in `dirfd` is not a directory that can be opened as one. A link to
// a directory is removed as the link; anything else (a file, a link to a
// file, a dangling link) fails with ENOTDIR and is left as it is.
Error remove_top_link(int dirfd, const char* name) {
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::native(errno);
  if (!S_ISLNK(st.st_mode)) return Error::native(ENOTDIR);
  if (fstatat(dirfd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return Error::native(ENOTDIR);
  return remove_name(dirfd, name, 0);
}

// One directory on the way down; its handle and name are in the DirStack.
struct Level {
  PendingDirs pending;
  int rmdir_attempts = 0;
};

// One pass over `dir` (see remove_pass): entries unlinked relative to it.
Error pass(const Dir& dir, Level& level, RemoveResult& result) {
  const int fd = DirAccess::fd(dir);
  return remove_pass(dir, level.pending, result.freed, result.freed_disk,
                     [fd](PathView name, bool& removed) {
                       // a listing's name is NUL-terminated
                       return remove_name(fd, c_name(name), 0, &removed);
                     });
}

// The directory holding the top level `top` of `dirs`, to remove the top
// from. One the window closed is reopened through the top's "..", one step
// up, and must be the directory noted: going up a chain then costs one open
// per level, where reopening by name from the deepest open level above
// would cost that level's depth for every window of levels, the square of
// the depth in all.
Outcome<std::shared_ptr<const Dir>> holder_of(DirStack& dirs, const Dir& top) {
  const std::size_t level = dirs.depth() - 2;
  if (!dirs.is_open(level)) {
    if (Error e = fault_before(SeamCall::kOpenSubdir, "..")) return e;
    Dir up = DirAccess::adopt(retry_open(DirAccess::fd(top), "..", kDirFlags | O_NOFOLLOW));
    if (!up.is_open()) return Error::native(errno);
    if (Error e = dirs.reopen_as(level, std::move(up))) return e;
  }
  return dirs.dir(level);
}

// Removes the contents of `top` and then `top` itself (named `name` in
// `parent`), depth first, into `result`: the first error that stopped it,
// kMountPoint when that was the removal of a mount point met inside.
void remove_dir(Dir parent, Dir top, PathView name, RemoveResult& result) {
  DirStack dirs(std::move(parent), removal_window());
  std::vector<Level> stack;
  auto push = [&](Dir dir, PathView dir_name) {
    make_writable(DirAccess::fd(dir));
    dirs.push(std::move(dir), dir_name);
    stack.push_back(Level{});
    return pass(**dirs.dir(dirs.depth() - 1), stack.back(), result);  // the top is open
  };

  if ((result.error = push(std::move(top), name))) return;
  while (!stack.empty()) {
    Level& level = stack.back();
    const Outcome<std::shared_ptr<const Dir>> here = dirs.dir(dirs.depth() - 1);
    if (!here) {
      result.error = here.error();
      return;
    }
    const int fd = DirAccess::fd(**here);
    if (PathString child_name; level.pending.take(child_name)) {
      Outcome<Dir> child = open_to_remove(fd, child_name.c_str());
      if (!child) {
        Error err = child.error();
        if (err.kind() == ErrorKind::kNotFound) continue;
        // Swapped for a link or a file since the listing: remove the entry as
        // it is now, without following it.
        if (is_link_or_file(err)) err = remove_name(fd, child_name.c_str(), 0);
        if ((result.error = err)) return;
        continue;
      }
      // Asked of the descriptor just opened, never of the name again: a mount
      // that appears there after this open is not in what it holds.
      const Crossing crossed = crossing(*child, **here);
      if (crossed == Crossing::kCannotTell) {
        result.error = Error::of(ErrorKind::kUnchecked);
        return;
      }
      if (crossed == Crossing::kYes) {
        // A mount point counts as a link: never entered; removing it fails
        // unless it is unmounted meanwhile.
        *child = Dir();
        if ((result.error = remove_name(fd, child_name.c_str(), AT_REMOVEDIR))) {
          result.refusal = Refusal::kMountPoint;
          return;
        }
        continue;
      }
      if ((result.error = push(std::move(*child), child_name))) return;
      continue;
    }
    if (level.pending.more()) {
      if ((result.error = pass(**here, level, result))) return;
      continue;
    }
    // Everything listed is gone: remove the directory from the level above
    // (Linux allows removing a directory that is still open).
    const Outcome<std::shared_ptr<const Dir>> holder = holder_of(dirs, **here);
    if (!holder) {
      result.error = holder.error();
      return;
    }
    const PathString own_name(dirs.name(dirs.depth() - 1));
    // Its blocks as it is emptied, just before it goes.
    const std::optional<EntryInfo> own = dir_info(**here);
    Error err = fault_before(SeamCall::kRemove, own_name);
    if (!err && unlinkat(DirAccess::fd(**holder), own_name.c_str(), AT_REMOVEDIR) != 0) {
      err = Error::native(errno);
    }
    if (!err && own) result.freed_disk = add_sizes(result.freed_disk, own->allocated);
    if (!err || err.kind() == ErrorKind::kNotFound) {
      stack.pop_back();
      dirs.pop();
      continue;
    }
    if (err.code() == EINTR) continue;
    if (err.code() != ENOTEMPTY || ++level.rmdir_attempts >= kRemoveAttempts) {
      result.error = err;
      return;
    }
    // Entries appeared, or removed names have not vanished yet: list again.
    sched_yield();
    if ((result.error = pass(**here, level, result))) return;
  }
}

}  // namespace

const ResolveCodes kResolveCodes{ENOENT, ENOENT, EINVAL};

std::string nul_in_path_text() {
  return "path contains a NUL byte";
}

RemoveResult remove_resolved(Dir parent, const PathString& base) {
  RemoveResult result;
  const int pfd = DirAccess::fd(parent);
  Outcome<Dir> top = open_to_remove(pfd, base.c_str());
  const Crossing crossed = top ? crossing(*top, parent) : Crossing::kNo;
  if (crossed == Crossing::kCannotTell) {
    // Where a bind mount could not be told apart, the removal would pass
    // into whatever is mounted there: nothing is touched.
    result.error = Error::of(ErrorKind::kUnchecked);
  } else if (!top) {
    result.error = top.error();
    if (is_link_or_file(result.error)) result.error = remove_top_link(pfd, base.c_str());
  } else if (crossed == Crossing::kYes) {
    // A mount at the path itself is treated like a link at it: the mounted
    // tree is not touched, and the mount point cannot be removed while mounted.
    *top = Dir();
    result.error = remove_name(pfd, base.c_str(), AT_REMOVEDIR);
    if (result.error) result.refusal = Refusal::kMountPoint;
  } else {
    remove_dir(std::move(parent), std::move(*top), base, result);
  }
  return result;
}

}  // namespace trovella::platform
