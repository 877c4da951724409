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
#include <optional>
#include <set>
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
// protection against a deletion the user asked for). Gives the mode it had
// when it changed it, for a directory the removal then leaves.
std::optional<mode_t> make_writable(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR) &&
      fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0) {
    return st.st_mode & 07777;
  }
  return std::nullopt;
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
  // Its entries left: those that resisted, and subdirectories holding some.
  // Not tried again when the directory is listed again.
  std::set<PathString> left;
  std::optional<mode_t> mode_before;  // the mode make_writable changed
};

// The entries that resisted, as the path's failure reports them.
class Resisting {
 public:
  explicit Resisting(RemoveResult& result) : result_(result) {}
  // Notes the entry `name` of level `depth - 1` of `dirs` (the path's own
  // directory is level 1) as one that resisted with `error`.
  void note(const DirStack& dirs, std::size_t depth, const Dir& holder, PathView name,
            const Error& error) {
    PathString within;
    for (std::size_t i = 2; i < depth; ++i) join_path(within, dirs.name(i));
    if (note_resisting(result_, within, name, error)) {
      // A mount point (a file mounted there): the kernel will not unlink it.
      NodeInfo info;
      const PathString n(name);
      if (error.kind() == ErrorKind::kBusy && node_info(DirAccess::fd(holder), n.c_str(), info) &&
          entry_mount_root(holder, n.c_str(), info.device, info.mount_root) == MountRoot::kYes) {
        result_.refusal = Refusal::kMountPoint;
      }
    }
  }

 private:
  RemoveResult& result_;
};

// One pass over `dir` (see remove_pass): entries unlinked relative to it;
// one that resists alone is noted and left, once.
Error pass(const Dir& dir, Level& level, RemoveResult& result, const DirStack& dirs,
           Resisting& resisting) {
  const int fd = DirAccess::fd(dir);
  return remove_pass(
      dir, level.pending, result.freed, result.freed_disk,
      [fd, &level](PathView name, bool& removed) {
        if (level.left.count(PathString(name))) return Error();
        return remove_name(fd, c_name(name), 0, &removed);  // a listing's name is NUL-terminated
      },
      [&](PathView name, const Error& error) {
        if (!resists_alone(error)) return false;
        resisting.note(dirs, dirs.depth(), dir, name, error);
        level.left.emplace(name);
        return true;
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
// `parent`), depth first, into `result`. An entry that resists alone is
// left with the folders holding it, and the rest goes (`result.resisted`);
// anything else stops the path at once, with kMountPoint when that was the
// removal of a mount point met inside. A folder left keeps the mode it had.
void remove_dir(Dir parent, Dir top, PathView name, RemoveResult& result) {
  DirStack dirs(std::move(parent), removal_window());
  std::vector<Level> stack;
  Resisting resisting(result);
  // The folder at the top of the walk is left: its mode as it was.
  auto restore_top = [&] {
    if (!stack.back().mode_before) return;
    if (const auto here = dirs.dir(dirs.depth() - 1)) {
      fchmod(DirAccess::fd(**here), *stack.back().mode_before);
    }
  };
  // The path stops: every folder on the way down is left.
  auto stop = [&](Error error) {
    result.error = error;
    result.refusal = Refusal::kNone;
    while (!stack.empty()) {
      restore_top();
      stack.pop_back();
      dirs.pop();
    }
  };
  auto push = [&](Dir dir, PathView dir_name) {
    const std::optional<mode_t> before = make_writable(DirAccess::fd(dir));
    dirs.push(std::move(dir), dir_name);
    stack.push_back(Level{});
    stack.back().mode_before = before;
    return pass(**dirs.dir(dirs.depth() - 1), stack.back(), result, dirs, resisting);  // open
  };
  // The top level is left, holding what resisted: its parent keeps it too.
  auto leave_top = [&] {
    restore_top();
    const PathString own_name(dirs.name(dirs.depth() - 1));
    stack.pop_back();
    dirs.pop();
    if (!stack.empty()) stack.back().left.insert(own_name);
  };

  if (Error e = push(std::move(top), name)) return stop(e);
  while (!stack.empty()) {
    Level& level = stack.back();
    const Outcome<std::shared_ptr<const Dir>> here = dirs.dir(dirs.depth() - 1);
    if (!here) return stop(here.error());
    const int fd = DirAccess::fd(**here);
    if (PathString child_name; level.pending.take(child_name)) {
      if (level.left.count(child_name)) continue;
      Outcome<Dir> child = open_to_remove(fd, child_name.c_str());
      if (!child) {
        Error err = child.error();
        if (err.kind() == ErrorKind::kNotFound) continue;
        // Swapped for a link or a file since the listing: remove the entry as
        // it is now, without following it.
        if (is_link_or_file(err)) err = remove_name(fd, child_name.c_str(), 0);
        if (err && resists_alone(err)) {
          resisting.note(dirs, dirs.depth(), **here, child_name, err);
          level.left.insert(child_name);
          continue;
        }
        if (err) return stop(err);
        continue;
      }
      // Asked of the descriptor just opened, never of the name again: a mount
      // that appears there after this open is not in what it holds.
      const Crossing crossed = crossing(*child, **here);
      if (crossed == Crossing::kCannotTell) return stop(Error::of(ErrorKind::kUnchecked));
      if (crossed == Crossing::kYes) {
        // A mount point counts as a link: never entered; removing it fails
        // unless it is unmounted meanwhile.
        *child = Dir();
        if (Error e = remove_name(fd, child_name.c_str(), AT_REMOVEDIR)) {
          stop(e);
          result.refusal = Refusal::kMountPoint;
          return;
        }
        continue;
      }
      if (Error e = push(std::move(*child), child_name)) return stop(e);
      continue;
    }
    if (level.pending.more()) {
      if (Error e = pass(**here, level, result, dirs, resisting)) return stop(e);
      continue;
    }
    if (!level.left.empty()) {
      leave_top();
      continue;
    }
    // Everything listed is gone: remove the directory from the level above
    // (Linux allows removing a directory that is still open).
    const Outcome<std::shared_ptr<const Dir>> holder = holder_of(dirs, **here);
    if (!holder) return stop(holder.error());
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
    // A folder below the path that will not go (immutable, or its holder
    // not ours to write) resists alone; the path's own folder is its error.
    if (stack.size() > 1 && resists_alone(err)) {
      resisting.note(dirs, dirs.depth() - 1, **holder, own_name, err);
      leave_top();
      continue;
    }
    if (err.code() != ENOTEMPTY || ++level.rmdir_attempts >= kRemoveAttempts) return stop(err);
    // Entries appeared, or removed names have not vanished yet: list again.
    sched_yield();
    if (Error e = pass(**here, level, result, dirs, resisting)) return stop(e);
  }
  // Gone but for what resisted, whose first error note_resisting kept.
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
