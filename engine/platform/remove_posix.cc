// Removal of directory trees on POSIX, relative to open descriptors only.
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

// A directory that we own but cannot write to gets its owner's write bit
// back, so that its entries can be removed (a read-only directory is no
// protection against a deletion the user asked for).
void make_writable(int fd) {
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR)) {
    fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  }
}

int unlink_entry(int dirfd, const char* name, int flags) {
  for (int attempt = 1;; ++attempt) {
    if (unlinkat(dirfd, name, flags) == 0 || errno == ENOENT) return 0;
    if (errno == EINTR) continue;
    if (errno != ENOTEMPTY || attempt >= kRemoveAttempts) return errno;
    sched_yield();
  }
}

// Splits `path` into the directory that holds its last component and that
// component. Fails for paths whose last component cannot be removed.
int split_parent(const PathString& path, int& parent_fd, std::string& base) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 1 && path[0] == '/') return EBUSY;  // the file-system root
  std::size_t slash = path.rfind('/', end - 1);
  std::size_t start = slash == PathString::npos ? 0 : slash + 1;
  base = path.substr(start, end - start);
  if (base.empty() || base == "." || base == "..") return EINVAL;
  if (slash == PathString::npos) {
    parent_fd = AT_FDCWD;
    return 0;
  }
  std::size_t parent_end = slash;
  while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
  PathString parent = path.substr(0, parent_end == 0 ? 1 : parent_end);
  parent_fd = open_path(parent, kDirFlags);
  return parent_fd < 0 ? errno : 0;
}

}  // namespace

std::string remove_tree(const PathString& path) {
  if (path.find('\0') != PathString::npos) return "path contains a NUL byte";
  raise_descriptor_limit();

  int parent_fd = AT_FDCWD;
  std::string base;
  if (int err = split_parent(path, parent_fd, base)) return error_text(err);
  Dir parent = parent_fd == AT_FDCWD ? Dir() : DirAccess::adopt(parent_fd);
  const int pfd = parent_fd == AT_FDCWD ? AT_FDCWD : DirAccess::fd(parent);

  int top_fd = retry_open(pfd, base.c_str(), kDirFlags | O_NOFOLLOW);
  if (top_fd < 0) {
    int err = errno;
    if (err != ELOOP) return error_text(err);
    // `path` is a link: only a link to a directory is removed, as a link.
    struct stat st{};
    if (fstatat(pfd, base.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
      return error_text(ENOTDIR);
    }
    err = unlink_entry(pfd, base.c_str(), 0);
    return err ? error_text(err) : std::string();
  }

  // One level per open directory on the way down. Each pass over a level
  // unlinks its non-directories at once and notes up to kMaxPending
  // subdirectory names; a level with more is listed again once those are
  // gone, so memory stays bounded whatever the fan-out.
  constexpr std::size_t kMaxPending = 4096;
  struct Level {
    Dir dir;
    std::string name;     // name in the parent level
    std::string pending;  // subdirectory names, each followed by a NUL
    std::size_t next = 0;
    bool more = false;
    int rmdir_attempts = 0;
  };
  std::vector<Level> stack;

  // Lists `level` once; returns 0 or the error that stops the tree.
  auto pass = [](Level& level) -> int {
    level.pending.clear();
    level.next = 0;
    level.more = false;
    int fd = DirAccess::fd(level.dir);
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
      // entry.name is NUL-terminated inside the listing buffer.
      if (int err = unlink_entry(fd, e.name.data(), 0)) return err;
    }
    return 0;
  };

  auto push = [&](Dir dir, std::string name) -> int {
    make_writable(DirAccess::fd(dir));
    stack.push_back(Level{std::move(dir), std::move(name), {}, 0, false, 0});
    return pass(stack.back());
  };

  if (int err = push(DirAccess::adopt(top_fd), base)) return error_text(err);
  while (!stack.empty()) {
    Level& top = stack.back();
    int fd = DirAccess::fd(top.dir);
    if (top.next < top.pending.size()) {
      std::string name(top.pending.data() + top.next);
      top.next += name.size() + 1;
      int child = retry_open(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
      if (child < 0) {
        int err = errno;
        if (err == ENOENT) continue;
        // Swapped for a link or a file since the listing: remove that entry
        // as it is now, without following it.
        if (err == ELOOP || err == ENOTDIR) {
          if (int e2 = unlink_entry(fd, name.c_str(), 0)) return error_text(e2);
          continue;
        }
        return error_text(err);
      }
      Dir dir = DirAccess::adopt(child);
      if (!dir.is_open()) return error_text(errno);
      if (DirAccess::device(dir) != DirAccess::device(top.dir)) {
        // A mount point: never entered. Removing it fails unless it is
        // unmounted meanwhile.
        dir = Dir();
        if (int e2 = unlink_entry(fd, name.c_str(), AT_REMOVEDIR)) return error_text(e2);
        continue;
      }
      if (int err = push(std::move(dir), std::move(name))) return error_text(err);
      continue;
    }
    if (top.more) {
      if (int err = pass(top)) return error_text(err);
      continue;
    }
    // Everything listed is gone: remove the directory itself from its parent
    // (Linux allows removing a directory that is still open).
    int holder = stack.size() >= 2 ? DirAccess::fd(stack[stack.size() - 2].dir) : pfd;
    if (unlinkat(holder, top.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      stack.pop_back();
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != ENOTEMPTY || ++top.rmdir_attempts >= kRemoveAttempts) return error_text(err);
    // Entries appeared, or removed names have not vanished yet: list again.
    sched_yield();
    if (int e2 = pass(top)) return error_text(e2);
  }
  return {};
}

}  // namespace trovella::platform
