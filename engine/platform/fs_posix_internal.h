// Internals shared by the POSIX files of the file-system seam; not part of
// the seam itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "engine/platform/fs.h"

namespace trovella::platform {

inline constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Raises the soft descriptor limit to the hard one: deep trees need one
// descriptor per level.
void raise_descriptor_limit();

// Whether to try again a call that failed for want of a descriptor: after a
// short sleep, while less than about 5 s have been waited in all
// (`waited_ms`). False for any other failure.
bool wait_for_descriptor(int& waited_ms);

// openat that retries on EINTR.
int retry_open(int dirfd, const char* name, int flags);

// The directory `name` of `parent`, opened by openat2 without following a
// link or crossing a mount; -1 with errno where it would, and where openat2
// is refused (then ENOSYS once confirm_openat2_refused found it so).
int open_within_mount(int parent, const char* name);

// Called when openat opened what open_within_mount would not: openat2 is
// taken as refused for the rest of the process only when it also refuses
// the parent's own ".", which crosses nothing.
void confirm_openat2_refused(int parent);

// The one answer of a walk to crossing(child, parent): no error, or
// kMountPoint for a boundary, or kUnchecked where nothing tells, unless
// openat2's own lookup (which refuses every crossing) opened the child.
Error boundary(const Dir& child, const Dir& parent, bool opened_within_mount);

// Opens `path` with `flags`; paths longer than PATH_MAX are opened one
// component at a time. Fails with EINVAL for a path holding a NUL byte.
int open_path(const PathString& path, int flags);

// A listing's name as a C string: the listing buffer keeps a NUL after it.
inline const char* c_name(PathView name) {
  return name.data();
}

enum class MountRoot : std::uint8_t { kNo, kYes, kUnknown };

// What one stat of an entry tells about where it lies; links are not
// followed.
struct NodeInfo {
  std::uint32_t mode = 0;
  std::uint64_t device = 0;  // major << 32 | minor, whichever call gave it
  std::uint64_t inode = 0;
  // The root of a mount, bind mounts included, from statx's attribute;
  // kUnknown where statx does not say (refused, or a kernel before 5.8).
  MountRoot mount_root = MountRoot::kUnknown;
  std::int64_t mount_id = -1;  // statx's mount id, -1 where it gave none
};

// One stat of `name` in `dirfd`, or of `dirfd` itself when `name` is "".
// statx is a shortcut only, like openat2: where it fails and fstatat does
// not, statx was refused for the call (an old kernel, a sandbox filter,
// whatever errno it gave), and fstatat answers for the rest of the process.
// False with errno on failure.
bool node_info(int dirfd, const char* name, NodeInfo& out);

// Whether node_info found statx refused, and asks fstatat alone.
bool statx_refused();

// The id of the mount the open descriptor `fd` lies on, asked of that
// descriptor alone (name_to_handle_at with AT_EMPTY_PATH, else
// /proc/self/fdinfo); -1 when neither answers.
std::int64_t fd_mount_id(int fd);

// Whether the entry `name` of `dir`, no directory, whose stat gave
// `device` and `said` (statx's mount-root attribute, kUnknown where it gave
// none), is a mount point: on another device, the root of a mount by the
// attribute, else by its mount id against the directory's.
MountRoot entry_mount_root(const Dir& dir, const char* name, std::uint64_t device, MountRoot said);

// Whether the entry `name` of `dir`, no directory, is a mount point (a file
// bind-mounted there): kMountPoint if so, kUnchecked where nothing tells,
// else no error. A link never is: mounting follows it.
Error entry_boundary(const Dir& dir, const char* name, std::uint32_t mode, std::uint64_t device,
                     MountRoot said);

// Gives the POSIX files access to Dir's handle without exposing it in the header.
class DirAccess {
 public:
  static int fd(const Dir& d) { return static_cast<int>(d.handle_.get()); }
  static std::uint64_t device(const Dir& d) { return d.device_; }
  static MountRoot mount_root(const Dir& d) { return static_cast<MountRoot>(d.mount_root_); }
  static std::int64_t mount_id(const Dir& d) { return d.mount_id_; }
  static bool one_device(const Dir& d) { return d.one_device_; }
  static void set_one_device(Dir& d, bool one) { d.one_device_ = one; }
  // True the first time: a fresh descriptor needs no seek to its start.
  static bool first_listing(const Dir& d) { return !std::exchange(d.listed_, true); }
  // Takes ownership of `fd` (closed on failure). One stat of the descriptor
  // gives both the device and whether the directory is the root of a mount:
  // a bind mount of a directory on the same device shows only in the
  // latter. Where the stat does not say, the descriptor's own mount id is
  // kept for crossing() to compare with its parent's. `mode`, if given,
  // receives the type it gave.
  static Dir adopt(int fd, std::uint32_t* mode = nullptr) {
    Dir d;
    if (fd < 0) return d;
    NodeInfo info;
    if (!node_info(fd, "", info)) {
      int saved = errno;
      close(fd);
      errno = saved;
      return d;
    }
    if (mode) *mode = info.mode;
    d.handle_.reset(fd);
    d.device_ = info.device;
    d.mount_root_ = static_cast<std::uint8_t>(info.mount_root);
    d.mount_id_ = info.mount_id;
    if (info.mount_root == MountRoot::kUnknown && d.mount_id_ < 0) d.mount_id_ = fd_mount_id(fd);
    return d;
  }
  // Takes ownership of `fd`, a subdirectory of `parent` that openat2 opened
  // without crossing a mount, on a file system with one device for all its
  // directories: it lies on the parent's device and is no mount's root,
  // which a stat would only confirm.
  static Dir adopt_below(int fd, const Dir& parent) {
    Dir d;
    d.handle_.reset(fd);
    d.device_ = parent.device_;
    d.mount_root_ = static_cast<std::uint8_t>(MountRoot::kNo);
    d.mount_id_ = parent.mount_id_;
    d.one_device_ = true;
    return d;
  }
  static std::uint64_t device_of(const struct statx& stx) {
    return (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  }
};

}  // namespace trovella::platform
