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

#include <cerrno>
#include <string>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/platform/fs_posix_internal.h"

namespace trovella::platform {

namespace {

constexpr int kRemoveAttempts = 50;

// Subdirectory names noted per pass over one directory; a directory with more
// is listed again once these are gone, so memory does not grow with fan-out.
constexpr std::size_t kMaxPending = 4096;

// A directory that we own but cannot write to gets its owner's write bit
// back, so that its entries can be removed (a read-only directory is no
// protection against a deletion the user asked for).
void make_writable(int fd) {
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR)) {
    fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  }
}

// unlinkat with the retries of a removal: a name that is already gone counts
// as removed; a directory that still reports entries is tried again.
int remove_name(int dirfd, const char* name, int flags) {
  for (int attempt = 1;; ++attempt) {
    if (unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return 0;
    if (errno == EINTR) continue;
    if (errno != ENOTEMPTY || attempt >= kRemoveAttempts) return errno;
    sched_yield();
  }
}

// A mount point counts as a link: never entered. That is a directory on
// another device than its parent, or the root of a mount on the same device
// (a bind mount).
bool is_mount_point(const Dir& dir, std::uint64_t parent_device) {
  return DirAccess::device(dir) != parent_device || DirAccess::mount_root(dir);
}

// Splits `path` into the open directory that holds its last component and
// that component. Fails for paths whose last component cannot be removed.
int open_parent(const PathString& path, Dir& parent, std::string& base) {
  if (path.empty()) return ENOENT;
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 1 && path[0] == '/') return EBUSY;  // the file-system root
  std::size_t slash = path.rfind('/', end - 1);
  std::size_t start = slash == PathString::npos ? 0 : slash + 1;
  base = path.substr(start, end - start);
  if (base == "." || base == "..") return EINVAL;
  PathString dir = ".";
  if (slash != PathString::npos) {
    std::size_t dir_end = slash;
    while (dir_end > 1 && path[dir_end - 1] == '/') --dir_end;
    dir = path.substr(0, dir_end == 0 ? 1 : dir_end);
  }
  // The leading components resolve as the kernel resolves them; only the
  // last one is the user's selection.
  parent = DirAccess::adopt(open_path(dir, kDirFlags));
  return parent.is_open() ? 0 : errno;
}

// `name` in `dirfd` is not a directory that can be opened as one. A link to
// a directory is removed as the link; anything else (a file, a link to a
// file, a dangling link) fails with ENOTDIR and is left as it is.
int remove_top_link(int dirfd, const char* name) {
  struct stat st{};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return ENOTDIR;
  if (fstatat(dirfd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
  return remove_name(dirfd, name, 0);
}

// One directory on the way down.
struct Level {
  Dir dir;
  std::string name;     // its name in the level above
  std::string pending;  // subdirectory names still to remove, each NUL-terminated
  std::size_t next = 0;
  bool more = false;  // subdirectories beyond the pending ones are left
  int rmdir_attempts = 0;
};

// Lists `level` once from the start: unlinks every entry that is not a
// directory and notes up to kMaxPending subdirectories. Returns 0 or the
// error that stops the tree.
int pass(Level& level) {
  level.pending.clear();
  level.next = 0;
  level.more = false;
  const int fd = DirAccess::fd(level.dir);
  if (lseek(fd, 0, SEEK_SET) < 0) return errno;
  DirReader reader(level.dir);
  Entry e;
  std::size_t count = 0;
  while (reader.next(e)) {
    if (e.type == EntryType::kDirectory) {
      if (count < kMaxPending) {
        level.pending.append(e.name);
        level.pending.push_back('\0');
        ++count;
      } else {
        level.more = true;
      }
      continue;
    }
    // e.name is NUL-terminated inside the listing buffer.
    if (int err = remove_name(fd, e.name.data(), 0)) return err;
  }
  // A directory removed meanwhile lists as ENOENT: it is gone, as wanted.
  return reader.error() == ENOENT ? 0 : reader.error();
}

// Removes the contents of `top` and then `top` itself (named `name` in
// `parent`), depth first. Returns 0 or the first error that stopped it.
int remove_dir(const Dir& parent, Dir top, std::string name) {
  std::vector<Level> stack;
  auto push = [&stack](Dir dir, std::string dir_name) {
    make_writable(DirAccess::fd(dir));
    stack.push_back(Level{std::move(dir), std::move(dir_name), {}, 0, false, 0});
    return pass(stack.back());
  };

  if (int err = push(std::move(top), std::move(name))) return err;
  while (!stack.empty()) {
    Level& level = stack.back();
    const int fd = DirAccess::fd(level.dir);
    if (level.next < level.pending.size()) {
      std::string child_name(level.pending.data() + level.next);
      level.next += child_name.size() + 1;
      Dir child = DirAccess::adopt(retry_open(fd, child_name.c_str(), kDirFlags | O_NOFOLLOW));
      if (!child.is_open()) {
        int err = errno;
        if (err == ENOENT) continue;
        // Swapped for a link or a file since the listing: remove the entry as
        // it is now, without following it.
        if (err == ENOTDIR || err == ELOOP) err = remove_name(fd, child_name.c_str(), 0);
        if (err) return err;
        continue;
      }
      if (is_mount_point(child, DirAccess::device(level.dir))) {
        // Not entered; removing it fails unless it is unmounted meanwhile.
        child = Dir();
        if (int err = remove_name(fd, child_name.c_str(), AT_REMOVEDIR)) return err;
        continue;
      }
      if (int err = push(std::move(child), std::move(child_name))) return err;
      continue;
    }
    if (level.more) {
      if (int err = pass(level)) return err;
      continue;
    }
    // Everything listed is gone: remove the directory from the level above
    // (Linux allows removing a directory that is still open).
    const int holder =
        stack.size() >= 2 ? DirAccess::fd(stack[stack.size() - 2].dir) : DirAccess::fd(parent);
    if (unlinkat(holder, level.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      stack.pop_back();
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != ENOTEMPTY || ++level.rmdir_attempts >= kRemoveAttempts) return err;
    // Entries appeared, or removed names have not vanished yet: list again.
    sched_yield();
    if (int e2 = pass(level)) return e2;
  }
  return 0;
}

int remove_tree_errno(const PathString& path) {
  Dir parent;
  std::string base;
  if (int err = open_parent(path, parent, base)) return err;
  const int pfd = DirAccess::fd(parent);

  Dir top = DirAccess::adopt(retry_open(pfd, base.c_str(), kDirFlags | O_NOFOLLOW));
  if (!top.is_open()) {
    const int err = errno;
    // O_DIRECTORY|O_NOFOLLOW reports a link as ENOTDIR (ELOOP on some systems).
    if (err == ENOTDIR || err == ELOOP) return remove_top_link(pfd, base.c_str());
    return err;
  }
  if (is_mount_point(top, DirAccess::device(parent))) {
    // A mount at the path itself is treated like a link at it: the mounted
    // tree is not touched, and the mount point cannot be removed while mounted.
    top = Dir();
    return remove_name(pfd, base.c_str(), AT_REMOVEDIR);
  }
  return remove_dir(parent, std::move(top), std::move(base));
}

}  // namespace

std::string remove_tree(const PathString& path) {
  if (path.find('\0') != PathString::npos) return "path contains a NUL byte";
  raise_descriptor_limit();
  const int err = remove_tree_errno(path);
  return err ? error_text(err) : std::string();
}

}  // namespace trovella::platform
