// Internals shared by the POSIX files of the file-system seam; not part of
// the seam itself.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "engine/platform/fs.h"

namespace trovella::platform {

inline constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Raises the soft descriptor limit to the hard one, once per process: deep
// trees need one descriptor per level.
void raise_descriptor_limit();

// openat that retries on EINTR.
int retry_open(int dirfd, const char* name, int flags);

// Opens `path` with `flags`; paths longer than PATH_MAX are opened one
// component at a time. Fails with EINVAL for a path holding a NUL byte.
int open_path(const PathString& path, int flags);

// Gives the POSIX files access to Dir's handle without exposing it in the header.
class DirAccess {
 public:
  static int fd(const Dir& d) { return static_cast<int>(d.handle_); }
  static std::uint64_t device(const Dir& d) { return d.device_; }
  static Dir adopt(int fd) {
    Dir d;
    struct stat st{};
    if (fd < 0) return d;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return d;
    }
    d.handle_ = fd;
    d.device_ = static_cast<std::uint64_t>(st.st_dev);
    return d;
  }
};

}  // namespace trovella::platform
