// Where a directory lies, on POSIX: its device, whether it is the root of a
// mount (bind mounts included), and the one boundary question a walk asks,
// each asked of open descriptors only; and the lookups that refuse to cross
// a mount (openat2), a shortcut wherever the kernel has them.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/fs.h"
#include "engine/platform/fs_posix_internal.h"

namespace trovella::platform {

namespace {

std::atomic<bool> g_statx_refused{false};

// The mount id the kernel shows for an open descriptor in /proc; -1 when
// unknown.
std::int64_t proc_mount_id(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  const int info = retry_open(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return -1;
  char buf[512];
  const ssize_t n = read(info, buf, sizeof buf - 1);
  close(info);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "mnt_id:");
  return at ? std::strtol(at + 7, nullptr, 10) : -1;
}

// The mount id of `name` in `dirfd` (of `dirfd` itself for ""), from
// name_to_handle_at, which kernels have had since 2.6.39 and which needs no
// /proc; -1 when unknown (refused, or a file system without file handles).
std::int64_t handle_mount_id(int dirfd, const char* name) {
  alignas(file_handle) unsigned char bytes[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<file_handle*>(bytes);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int id = -1;
  if (name_to_handle_at(dirfd, name, handle, &id, *name ? 0 : AT_EMPTY_PATH) != 0) return -1;
  return id;
}

}  // namespace

bool statx_refused() {
  return g_statx_refused.load(std::memory_order_relaxed);
}

std::int64_t fd_mount_id(int fd) {
  const std::int64_t id = handle_mount_id(fd, "");
  return id >= 0 ? id : proc_mount_id(fd);
}

bool node_info(int dirfd, const char* name, NodeInfo& out) {
  const int empty = *name ? 0 : AT_EMPTY_PATH;
  if (!g_statx_refused.load(std::memory_order_relaxed)) {
    struct statx stx {};
    if (statx(dirfd, name, empty | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx) == 0) {
      out.mode = stx.stx_mode;
      out.device = DirAccess::device_of(stx);
      out.inode = stx.stx_ino;
      // A kernel before 5.8 has statx without this attribute: unknown.
      out.mount_root = !(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ? MountRoot::kUnknown
                       : (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)     ? MountRoot::kYes
                                                                          : MountRoot::kNo;
      out.mount_id = (stx.stx_mask & STATX_MNT_ID) ? static_cast<std::int64_t>(stx.stx_mnt_id) : -1;
      return true;
    }
  }
  struct stat st {};
  if (fstatat(dirfd, name, &st, empty | AT_SYMLINK_NOFOLLOW) != 0) return false;
  // fstatat answered where statx did not: statx is refused for the call,
  // unless the name changed in between. Asked of the open directory itself,
  // which cannot change, statx tells which.
  if (!g_statx_refused.load(std::memory_order_relaxed)) {
    struct statx own {};
    if (statx(dirfd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &own) != 0) {
      g_statx_refused.store(true, std::memory_order_relaxed);
    }
  }
  out.mode = st.st_mode;
  out.device = (static_cast<std::uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
  out.inode = st.st_ino;
  out.mount_root = MountRoot::kUnknown;
  out.mount_id = -1;
  return true;
}

Crossing crossing(const Dir& child, const Dir& parent) {
  if (DirAccess::device(child) != DirAccess::device(parent)) return Crossing::kYes;
  switch (DirAccess::mount_root(child)) {
    case MountRoot::kYes:
      return Crossing::kYes;
    case MountRoot::kNo:
      return Crossing::kNo;
    case MountRoot::kUnknown:
      break;
  }
  // The stat of the child's handle did not say: its mount against its
  // parent's, both asked of the open descriptors (a directory opened from
  // its parent by one name lies on another mount exactly when it is the
  // root of one).
  const std::int64_t own = DirAccess::mount_id(child);
  std::int64_t above = DirAccess::mount_id(parent);
  if (above < 0 && own >= 0) above = fd_mount_id(DirAccess::fd(parent));
  if (own < 0 || above < 0) return Crossing::kCannotTell;
  return own != above ? Crossing::kYes : Crossing::kNo;
}

namespace {

// openat2 refuses links and mount crossings (bind mounts included) inside the
// kernel's lookup, so that a lookup never crosses into a mount, even to
// trigger an automount. It is only a shortcut: a kernel without it, or a
// sandbox whose filter refuses it with any errno, answers for the call, not
// for the directory. So every failure is asked again of openat, and where
// openat opens what openat2 refused, openat takes over for the rest of the
// process.
std::atomic<bool> g_openat2_refused{false};

}  // namespace

int open_within_mount(int parent, const char* name) {
  if (g_openat2_refused.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = kDirFlags | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
  long fd;
  int waited_ms = 0;
  do {
    fd = syscall(SYS_openat2, parent, name, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || wait_for_descriptor(waited_ms)));
  return static_cast<int>(fd);
}

// openat opened what openat2 would not: openat2 is refused for the call
// when it refuses a lookup that crosses nothing, the directory's own ".";
// otherwise the name changed in between, and openat2 stays.
void confirm_openat2_refused(int parent) {
  open_how how{};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
  const long fd = syscall(SYS_openat2, parent, ".", &how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
  } else if (errno != EMFILE && errno != ENFILE) {
    g_openat2_refused.store(true, std::memory_order_relaxed);
  }
}

// The one answer of a walk to crossing(): a boundary is kMountPoint, and
// where nothing tells, kUnchecked, unless openat2's own lookup (which
// refuses every mount crossing) opened the directory.
Error boundary(const Dir& child, const Dir& parent, bool opened_within_mount) {
  switch (crossing(child, parent)) {
    case Crossing::kNo:
      return {};
    case Crossing::kYes:
      return Error::of(ErrorKind::kMountPoint);
    case Crossing::kCannotTell:
      break;
  }
  return opened_within_mount ? Error() : Error::of(ErrorKind::kUnchecked);
}

namespace {

// The mount id of the entry `name` of `dirfd`, no directory: from its file
// handle, else from /proc for a descriptor of the entry itself (O_PATH,
// which opens a FIFO or a device without touching it); -1 when neither.
std::int64_t entry_mount_id(int dirfd, const char* name) {
  const std::int64_t id = handle_mount_id(dirfd, name);
  if (id >= 0) return id;
  const int self = retry_open(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (self < 0) return -1;
  const std::int64_t from_proc = proc_mount_id(self);
  close(self);
  return from_proc;
}

}  // namespace

MountRoot entry_mount_root(const Dir& dir, const char* name, std::uint64_t device, MountRoot said) {
  if (device != DirAccess::device(dir)) return MountRoot::kYes;
  if (said != MountRoot::kUnknown) return said;
  // The stat did not say: the entry's mount against its directory's.
  std::int64_t above = DirAccess::mount_id(dir);
  if (above < 0) above = fd_mount_id(DirAccess::fd(dir));
  const std::int64_t own = entry_mount_id(DirAccess::fd(dir), name);
  if (own < 0 || above < 0) return MountRoot::kUnknown;
  return own != above ? MountRoot::kYes : MountRoot::kNo;
}

// A file may be a mount point too (a file bind-mounted there, from this or
// another file system): a boundary like a mounted directory, never counted.
Error entry_boundary(const Dir& dir, const char* name, std::uint32_t mode, std::uint64_t device,
                     MountRoot said) {
  if (S_ISLNK(mode)) return {};  // a link is never mounted on: mounting follows it
  switch (entry_mount_root(dir, name, device, said)) {
    case MountRoot::kNo:
      return {};
    case MountRoot::kYes:
      return Error::of(ErrorKind::kMountPoint);
    case MountRoot::kUnknown:
      break;
  }
  return Error::of(ErrorKind::kUnchecked);
}

}  // namespace trovella::platform
