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
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & S_IWUSR)) {
    fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  }
}

// unlinkat with the retries of a removal: a name that is already gone counts
// as removed (`removed` stays false then); a directory that still reports
// entries is tried again.
int remove_name(int dirfd, const char* name, int flags, bool* removed = nullptr) {
  for (int attempt = 1;; ++attempt) {
    if (unlinkat(dirfd, name, flags) == 0) {
      if (removed) *removed = true;
      return 0;
    }
    if (errno == ENOENT) return 0;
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A failure of resolution that is not an operating-system error.
struct Refusal {
  ErrorCode code = 0;
  std::string text;  // used instead of the code's text when set
  [[nodiscard]] bool failed() const { return code != 0 || !text.empty(); }
  [[nodiscard]] std::string message() const { return text.empty() ? error_text(code) : text; }
};

// The native name in `dir` that the text `part` stands for. Text without
// U+FFFD is taken byte for byte. Text with it came from a lossy conversion:
// every entry whose lossy text equals it is a candidate, the byte-exact name
// included, and only a single candidate names anything.
Refusal match_name(const Dir& dir, PathView part, std::string& native) {
  if (part.find(kReplacement) == PathView::npos) {
    native.assign(part);
    return {};
  }
  Dir listing = DirAccess::adopt(retry_open(DirAccess::fd(dir), ".", kDirFlags));
  if (!listing.is_open()) return {errno, {}};
  DirReader reader(listing);
  Entry e;
  std::size_t matches = 0;
  while (reader.next(e)) {
    if (to_text_lossy(e.name) != part) continue;
    if (++matches == 1) native.assign(e.name);
  }
  if (matches == 0) return {reader.error() ? reader.error() : ENOENT, {}};
  if (matches > 1) {
    return {0, "ambiguous name: " + std::to_string(matches) + " entries are shown as \"" +
                   std::string(part) + "\""};
  }
  return {};
}

// The leading part of `path` up to (not including) `part`, one of its views.
PathString prefix_before(const PathString& path, PathView part) {
  PathString prefix = path.substr(0, static_cast<std::size_t>(part.data() - path.data()));
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  return prefix.empty() ? PathString(".") : prefix;
}

// The open directory that holds the last component of `path`, and that
// component's native name, resolved as the kernel resolves paths but with
// components that hold U+FFFD matched by match_name.
Refusal resolve_free(const PathString& path, Dir& parent, PathString& base) {
  std::vector<PathView> parts = path_components(path);
  if (parts.empty()) return {ENOENT, {}};
  if (parts.size() == 1 && parts[0] == "/") return {EBUSY, {}};  // the file-system root
  const std::size_t last = parts.size() - 1;
  std::size_t i = last;
  for (std::size_t j = 0; j < last; ++j) {
    if (parts[j].find(kReplacement) != PathView::npos) {
      i = j;
      break;
    }
  }
  // Everything before the first lossy component (or before the last one)
  // goes to the kernel in one piece, long paths included.
  parent = DirAccess::adopt(open_path(prefix_before(path, parts[i]), kDirFlags));
  if (!parent.is_open()) return {errno, {}};
  for (; i < last; ++i) {
    std::string name;
    if (Refusal r = match_name(parent, parts[i], name); r.failed()) return r;
    Dir next = DirAccess::adopt(retry_open(DirAccess::fd(parent), name.c_str(), kDirFlags));
    if (!next.is_open()) return {errno, {}};
    parent = std::move(next);
  }
  return match_name(parent, parts[last], base);
}

// The last component of `path` as written: "." and ".." name no removable
// directory of their own.
bool ends_in_dots(const PathString& path) {
  PathView p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const PathView tail = p.substr(p.rfind('/') + 1);  // npos + 1 is 0: no separator
  return tail == "." || tail == "..";
}

// The same beneath the open `root`: `path` must start with the components of
// `root`, and each further component is a plain subdirectory of the one
// before (no link, no mount point, no "..").
Refusal resolve_beneath(const PathString& path, const PathString& root,
                        const std::optional<DirId>& root_id, Dir& parent, PathString& base) {
  const std::string outside = "not inside the scanned folder " + to_text_lossy(root);
  std::vector<PathView> r = path_components(root);
  std::vector<PathView> p = path_components(path);
  if (p.size() <= r.size() || !std::equal(r.begin(), r.end(), p.begin())) return {0, outside};
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (p[i] == "..") return {0, outside};
  }
  // The root resolves as the scan resolved it: a link at the root is followed.
  parent = open_dir(root, Follow::kYes);
  if (!parent.is_open()) return {errno, {}};
  // The text alone may now lead elsewhere (a link flipped, a folder moved
  // into its place): only the very directory the scan walked will do.
  if (root_id && dir_id(parent) != root_id) return {0, root_changed_text(to_text_lossy(root))};
  const std::size_t last = p.size() - 1;
  for (std::size_t i = r.size(); i < last; ++i) {
    std::string name;
    if (Refusal refusal = match_name(parent, p[i], name); refusal.failed()) return refusal;
    ErrorCode err = 0;
    Dir next = open_subdir(parent, name, &err);
    if (!next.is_open()) {
      if (err == ELOOP || err == EXDEV) {
        return {0, outside + ": " + to_text_lossy(p[i]) + " is a link or a mount point"};
      }
      return {err, {}};
    }
    parent = std::move(next);
  }
  return match_name(parent, p[last], base);
}

// `name` in `dirfd` is not a directory that can be opened as one. A link to
// a directory is removed as the link; anything else (a file, a link to a
// file, a dangling link) fails with ENOTDIR and is left as it is.
int remove_top_link(int dirfd, const char* name) {
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISLNK(st.st_mode)) return ENOTDIR;
  if (fstatat(dirfd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
  return remove_name(dirfd, name, 0);
}

// One directory on the way down; its handle and name are in the DirStack.
struct Level {
  std::string pending;  // subdirectory names still to remove, each NUL-terminated
  std::size_t next = 0;
  bool more = false;  // subdirectories beyond the pending ones are left
  int rmdir_attempts = 0;
};

// Lists `dir` once from the start: unlinks every entry that is not a
// directory, adding the length of each regular file this call unlinked to
// `freed`, and notes up to kMaxPending subdirectories. Returns 0 or the error
// that stops the tree.
int pass(const Dir& dir, Level& level, std::uint64_t& freed) {
  level.pending.clear();
  level.next = 0;
  level.more = false;
  const int fd = DirAccess::fd(dir);
  if (lseek(fd, 0, SEEK_SET) < 0) return errno;
  DirReader reader(dir);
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
    // Measured just before its own unlink, and counted only if this unlink
    // is the one that removed it: a name another removal took first is not
    // ours to count.
    const std::uint64_t length = e.type == EntryType::kFile ? reader.file_length(e) : 0;
    bool removed = false;
    if (int err = remove_name(fd, c_name(e.name), 0, &removed)) return err;
    if (removed) freed += length;
  }
  // A directory removed meanwhile lists as ENOENT: it is gone, as wanted.
  return reader.error() == ENOENT ? 0 : reader.error();
}

// Removes the contents of `top` and then `top` itself (named `name` in
// `parent`), depth first. Returns 0 or the first error that stopped it.
int remove_dir(Dir parent, Dir top, PathView name, std::uint64_t& freed) {
  DirStack dirs(std::move(parent), std::clamp<std::size_t>(descriptor_budget() / 8, 2, 32));
  std::vector<Level> stack;
  auto push = [&](Dir dir, PathView dir_name) {
    make_writable(DirAccess::fd(dir));
    dirs.push(std::move(dir), dir_name);
    stack.push_back(Level{});
    return pass(*dirs.dir(dirs.depth() - 1), stack.back(), freed);
  };

  if (int err = push(std::move(top), name)) return err;
  while (!stack.empty()) {
    Level& level = stack.back();
    ErrorCode reopen_error = 0;
    std::shared_ptr<const Dir> here = dirs.dir(dirs.depth() - 1, &reopen_error);
    if (!here) return reopen_error;
    const int fd = DirAccess::fd(*here);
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
      if (is_mount_point(child, DirAccess::device(*here))) {
        // Not entered; removing it fails unless it is unmounted meanwhile.
        child = Dir();
        if (int err = remove_name(fd, child_name.c_str(), AT_REMOVEDIR)) return err;
        continue;
      }
      if (int err = push(std::move(child), child_name)) return err;
      continue;
    }
    if (level.more) {
      if (int err = pass(*here, level, freed)) return err;
      continue;
    }
    // Everything listed is gone: remove the directory from the level above
    // (Linux allows removing a directory that is still open).
    std::shared_ptr<const Dir> holder = dirs.dir(dirs.depth() - 2, &reopen_error);
    if (!holder) return reopen_error;
    const PathString own_name(dirs.name(dirs.depth() - 1));
    if (unlinkat(DirAccess::fd(*holder), own_name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      stack.pop_back();
      dirs.pop();
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != ENOTEMPTY || ++level.rmdir_attempts >= kRemoveAttempts) return err;
    // Entries appeared, or removed names have not vanished yet: list again.
    sched_yield();
    if (int e2 = pass(*here, level, freed)) return e2;
  }
  return 0;
}

RemoveResult remove_resolved(Dir parent, const PathString& base) {
  RemoveResult result;
  const int pfd = DirAccess::fd(parent);
  Dir top = DirAccess::adopt(retry_open(pfd, base.c_str(), kDirFlags | O_NOFOLLOW));
  int err = 0;
  if (!top.is_open()) {
    err = errno;
    // O_DIRECTORY|O_NOFOLLOW reports a link as ENOTDIR (ELOOP on some systems).
    if (err == ENOTDIR || err == ELOOP) err = remove_top_link(pfd, base.c_str());
  } else if (is_mount_point(top, DirAccess::device(parent))) {
    // A mount at the path itself is treated like a link at it: the mounted
    // tree is not touched, and the mount point cannot be removed while mounted.
    top = Dir();
    err = remove_name(pfd, base.c_str(), AT_REMOVEDIR);
  } else {
    err = remove_dir(std::move(parent), std::move(top), base, result.freed);
  }
  if (err) result.error = error_text(err);
  return result;
}

}  // namespace

RemoveResult remove_tree(const std::string& path, const std::optional<std::string>& root,
                         const std::optional<DirId>& root_id) {
  if (path.find('\0') != std::string::npos) return {"path contains a NUL byte", 0};
  if (root && root->find('\0') != std::string::npos) return {"path contains a NUL byte", 0};
  raise_descriptor_limit();
  const PathString native = to_native(path);
  if (native.empty()) return {error_text(ENOENT), 0};
  if (ends_in_dots(native)) return {error_text(EINVAL), 0};
  Dir parent;
  PathString base;
  Refusal refusal = root ? resolve_beneath(native, to_native(*root), root_id, parent, base)
                         : resolve_free(native, parent, base);
  if (refusal.failed()) return {refusal.message(), 0};
  return remove_resolved(std::move(parent), base);
}

}  // namespace trovella::platform
