/*
 * Walks a directory tree depth first on raw Linux calls and collects the directories whose names
 * are in a given list, without entering them. An explicit stack of open levels stands in for
 * recursion. A level is listed to its end as soon as it is pushed, so one getdents64 buffer serves
 * the whole walk. Children are checked and opened relative to their parent's descriptor, which is
 * why a level stays on the stack until its last name is handled.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "bench/discover_proto.h"

namespace trovella::bench {

namespace {

using platform::PathString;
using platform::PathView;

constexpr std::uint64_t kDiscoverEvery = 48;
constexpr std::size_t kBufferSize = 128 * 1024;

class Fd final {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // Swapping hands the old descriptor to the moved-from object, whose destructor then closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Returns -1 with errno set on failure; the caller reads errno straight afterwards, so no other
// call may come between.
int open_beneath(int parent, const char* name) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = syscall(SYS_openat2, parent, name, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// A real directory on the parent's mount (not a link, not a mount point).
bool plain_subdir(int parent, const char* name) {
  struct statx stx{};
  if (statx(parent, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE, &stx) != 0) {
    return false;
  }
  // The mask says whether the attribute is reported at all. Where it is not, the directory passes
  // as no mount root.
  bool root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
              (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return S_ISDIR(stx.stx_mode) && !root;
}

struct Level {
  Fd dir;
  PathString path;
  std::string subdirs;  // names, each followed by a NUL
  // A byte offset into subdirs, not an index: for "a" and "bc" it goes 0, 2, 5, and 5 is the end.
  std::size_t next = 0;
};

void list(Level& level, char* buf) {
  while (true) {
    long n;
    do {
      n = syscall(SYS_getdents64, level.dir.get(), buf, kBufferSize);
    } while (n < 0 && errno == EINTR);
    // The end of the directory and a read error both stop here; names gathered so far are kept.
    if (n <= 0) return;
    for (long pos = 0; pos < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buf + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool is_dir = d->d_type == DT_DIR;
      // Some filesystems leave the type unset, and only their entries cost an extra stat.
      if (d->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = fstatat(level.dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (!is_dir) continue;
      level.subdirs.append(name);
      level.subdirs.push_back('\0');
    }
  }
}

}  // namespace

void discover_openat2(engine::EventEmitter& emitter, const PathString& dir,
                      const std::vector<std::string>& names, std::vector<PathString>& found,
                      std::uint64_t& visited) {
  auto buf = std::make_unique<char[]>(kBufferSize);
  std::vector<Level> stack;
  // No O_NOFOLLOW here: the starting directory may be a link, unlike those below it.
  Fd start(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (start.get() < 0) return;
  stack.push_back(Level{std::move(start), dir, {}, 0});
  list(stack.back(), buf.get());
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next >= top.subdirs.size()) {
      stack.pop_back();
      continue;
    }
    const char* name = top.subdirs.data() + top.next;
    PathView view(name);
    // Advanced before the name is handled, so that each continue below moves on to the next one.
    top.next += view.size() + 1;
    bool match = std::any_of(names.begin(), names.end(),
                             [&](const std::string& n) { return PathView(n) == view; });
    PathString child_path = top.path;
    platform::join_path(child_path, view);
    if (match) {
      // A match is not opened, so the link and mount checks that openat2 makes for other children
      // are made here.
      if (plain_subdir(top.dir.get(), name)) found.push_back(std::move(child_path));
      continue;
    }
    Fd child(open_beneath(top.dir.get(), name));
    if (child.get() < 0) {
      // As in the engine: only a denied directory still counts as entered.
      if (errno != EACCES || !plain_subdir(top.dir.get(), name)) continue;
    }
    ++visited;
    if (visited % kDiscoverEvery == 0) {
      engine::ProgressEvent ev{"discover", 0, 0, platform::to_text_lossy(child_path),
                               found.size(), 0};
      engine::emit_progress(emitter, engine::kScanProgress, ev);
    }
    if (child.get() >= 0) {
      // The push may reallocate the stack, so top and name must not be used after it.
      stack.push_back(Level{std::move(child), std::move(child_path), {}, 0});
      list(stack.back(), buf.get());
    }
  }
}

}  // namespace trovella::bench
