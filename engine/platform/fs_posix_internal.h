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

// openat that retries on EINTR.
int retry_open(int dirfd, const char* name, int flags);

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
  // The root of a mount, bind mounts included; kUnknown where no call that
  // tells it is allowed here.
  MountRoot mount_root = MountRoot::kNo;
};

// One stat of `name` in `dirfd`, or of `dirfd` itself when `name` is "".
// statx is a shortcut only, like openat2: where it fails and fstatat does
// not, statx was refused for the call (an old kernel, a sandbox filter,
// whatever errno it gave), and fstatat answers for the rest of the process,
// with mount ids (name_to_handle_at, else /proc) telling the root of a
// mount. False with errno on failure.
bool node_info(int dirfd, const char* name, NodeInfo& out);

// Gives the POSIX files access to Dir's handle without exposing it in the header.
class DirAccess {
 public:
  static int fd(const Dir& d) { return static_cast<int>(d.handle_.get()); }
  static std::uint64_t device(const Dir& d) { return d.device_; }
  static bool mount_root(const Dir& d) { return d.mount_root_; }
  static bool mount_unknown(const Dir& d) { return d.mount_unknown_; }
  static bool one_device(const Dir& d) { return d.one_device_; }
  static void set_one_device(Dir& d, bool one) { d.one_device_ = one; }
  // True the first time: a fresh descriptor needs no seek to its start.
  static bool first_listing(const Dir& d) { return !std::exchange(d.listed_, true); }
  // Takes ownership of `fd` (closed on failure). One stat gives both the
  // device and whether the directory is the root of a mount: a bind mount of
  // a directory on the same device shows only in the latter; `mode`, if
  // given, receives the type it gave.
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
    d.mount_root_ = info.mount_root == MountRoot::kYes;
    d.mount_unknown_ = info.mount_root == MountRoot::kUnknown;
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
    d.one_device_ = true;
    return d;
  }
  static std::uint64_t device_of(const struct statx& stx) {
    return (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  }
};

}  // namespace trovella::platform
