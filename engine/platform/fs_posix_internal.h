// Internals shared by the POSIX files of the file-system seam; not part of
// the seam itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

// Gives the POSIX files access to Dir's handle without exposing it in the header.
class DirAccess {
 public:
  static int fd(const Dir& d) { return static_cast<int>(d.handle_.get()); }
  static std::uint64_t device(const Dir& d) { return d.device_; }
  static bool mount_root(const Dir& d) { return d.mount_root_; }
  // Takes ownership of `fd` (closed on failure). One statx gives both the
  // device and whether the directory is the root of a mount: a bind mount of
  // a directory on the same device shows only in the latter.
  static Dir adopt(int fd) {
    Dir d;
    if (fd < 0) return d;
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &stx) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return d;
    }
    d.handle_.reset(fd);
    d.device_ = device_of(stx);
    d.mount_root_ = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                    (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return d;
  }
  // Takes ownership of `fd`, a directory opened below `parent` by a lookup
  // that cannot have crossed a mount: it shares the parent's device.
  static Dir adopt_on_same_mount(int fd, const Dir& parent) {
    Dir d;
    if (fd < 0) return d;
    d.handle_.reset(fd);
    d.device_ = parent.device_;
    return d;
  }
  static std::uint64_t device_of(const struct statx& stx) {
    return (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  }
};

}  // namespace trovella::platform
