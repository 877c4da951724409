// POSIX (Linux) implementation of the file-system seam.
//
// Listings use getdents64 with a large buffer: the listing's d_type tells
// directories from files without a stat per entry; only regular files pay one
// fstatat for their length (Linux listings carry none).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::platform {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Deep trees need one descriptor per level; the default soft limit (1024)
// would cut them short, so use what the hard limit allows.
void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

int retry_open(int dirfd, const char* name, int flags) {
  int fd;
  do {
    fd = openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a path longer than PATH_MAX one component at a time. Intermediate
// components resolve as the kernel would resolve them; only the last one
// honours `last_flags`.
int open_long_path(const PathString& path, int last_flags) {
  std::size_t pos = 0;
  int dirfd = AT_FDCWD;
  if (!path.empty() && path[0] == '/') {
    dirfd = open("/", kDirFlags);
    if (dirfd < 0) return -1;
    pos = 1;
  }
  while (true) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    std::size_t end = path.find('/', pos);
    std::size_t next = end;
    while (next != PathString::npos && next < path.size() && path[next] == '/') ++next;
    bool last = end == PathString::npos || next >= path.size();
    std::string part = path.substr(pos, end == PathString::npos ? PathString::npos : end - pos);
    if (part.empty()) part = ".";
    int fd = retry_open(dirfd, part.c_str(), last ? last_flags : kDirFlags);
    int saved = errno;
    if (dirfd != AT_FDCWD) close(dirfd);
    errno = saved;
    if (fd < 0 || last) return fd;
    dirfd = fd;
    pos = end;
  }
}

int open_path(const PathString& path, int flags) {
  if (path.find('\0') != PathString::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd = retry_open(AT_FDCWD, path.c_str(), flags);
  if (fd < 0 && errno == ENAMETOOLONG) fd = open_long_path(path, flags);
  return fd;
}


}  // namespace

// Gives fs_posix.cc access to Dir's handle without exposing it in the header.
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

Dir::Dir(Dir&& other) noexcept : handle_(other.handle_), device_(other.device_) {
  other.handle_ = -1;
}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(static_cast<int>(handle_));
    handle_ = other.handle_;
    device_ = other.device_;
    other.handle_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

Dir open_dir(const PathString& path, Follow follow) {
  raise_descriptor_limit();
  int flags = kDirFlags | (follow == Follow::kNo ? O_NOFOLLOW : 0);
  return DirAccess::adopt(open_path(path, flags));
}

Dir open_subdir(const Dir& parent, PathView name) {
  std::string n(name);
  Dir d = DirAccess::adopt(retry_open(DirAccess::fd(parent), n.c_str(), kDirFlags | O_NOFOLLOW));
  if (d.is_open() && DirAccess::device(d) != DirAccess::device(parent)) return Dir();
  return d;
}

bool is_plain_subdir(const Dir& parent, PathView name) {
  std::string n(name);
  struct stat st{};
  if (fstatat(DirAccess::fd(parent), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == DirAccess::device(parent);
}

struct DirReader::Buffer {
  static constexpr std::size_t kSize = 128 * 1024;
  alignas(8) char bytes[kSize];
};

namespace {
// A few listing buffers per thread, reused: allocation stays off the hot path
// and nested readers on one thread each get their own buffer.
thread_local std::vector<std::unique_ptr<DirReader::Buffer>> t_free_buffers;
}  // namespace

DirReader::DirReader(const Dir& dir) : dir_(dir) {
  if (t_free_buffers.empty()) {
    buf_ = new Buffer;
  } else {
    buf_ = t_free_buffers.back().release();
    t_free_buffers.pop_back();
  }
  done_ = !dir.is_open();
}

DirReader::~DirReader() {
  if (t_free_buffers.size() < 8) {
    t_free_buffers.emplace_back(buf_);
  } else {
    delete buf_;
  }
}

bool DirReader::next(Entry& entry) {
  while (!done_) {
    if (pos_ >= end_) {
      long n;
      do {
        n = syscall(SYS_getdents64, DirAccess::fd(dir_), buf_->bytes, Buffer::kSize);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {  // end, or an error that would only repeat
        done_ = true;
        return false;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    // glibc's dirent64 has the kernel's linux_dirent64 layout.
    const auto* d = reinterpret_cast<const dirent64*>(buf_->bytes + pos_);
    pos_ += d->d_reclen;
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    entry.name = PathView(name);
    switch (d->d_type) {
      case DT_DIR:
        entry.type = EntryType::kDirectory;
        break;
      case DT_REG:
        entry.type = EntryType::kFile;
        break;
      case DT_LNK:
        entry.type = EntryType::kLink;
        break;
      case DT_UNKNOWN: {
        struct stat st{};
        if (fstatat(DirAccess::fd(dir_), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entry.type = S_ISDIR(st.st_mode)   ? EntryType::kDirectory
                     : S_ISREG(st.st_mode) ? EntryType::kFile
                     : S_ISLNK(st.st_mode) ? EntryType::kLink
                                           : EntryType::kOther;
        break;
      }
      default:
        entry.type = EntryType::kOther;
    }
    return true;
  }
  return false;
}

std::uint64_t DirReader::file_length(const Entry& entry) {
  struct stat st{};
  // entry.name points into the listing buffer, which is NUL-terminated there.
  if (fstatat(DirAccess::fd(dir_), entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Sums the regular files below an open directory. Each level keeps its open
// descriptor and the names of its subdirectories still to visit, never the
// names of files, so memory grows with depth and directory fan-out only.
std::uint64_t sum_tree(Dir start) {
  struct Level {
    Dir dir;
    std::string pending;  // subdirectory names, each followed by a NUL
    std::size_t next = 0;
  };
  std::uint64_t sum = 0;
  std::vector<Level> stack;
  auto list = [&sum](Dir dir) {
    Level level{std::move(dir), {}, 0};
    DirReader reader(level.dir);
    Entry e;
    while (reader.next(e)) {
      if (e.type == EntryType::kFile) {
        sum += reader.file_length(e);
      } else if (e.type == EntryType::kDirectory) {
        level.pending.append(e.name);
        level.pending.push_back('\0');
      }
    }
    return level;
  };
  stack.push_back(list(std::move(start)));
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next >= top.pending.size()) {
      stack.pop_back();
      continue;
    }
    PathView name(top.pending.data() + top.next);
    top.next += name.size() + 1;
    Dir child = open_subdir(top.dir, name);
    if (child.is_open()) stack.push_back(list(std::move(child)));
  }
  return sum;
}

}  // namespace

std::uint64_t dir_size(const PathString& path) {
  raise_descriptor_limit();
  int fd = open_path(path, kDirFlags | O_NOFOLLOW);
  if (fd >= 0) return sum_tree(DirAccess::adopt(fd));
  if (errno != ELOOP && errno != ENOTDIR) return 0;
  // Not a plain directory: a link to a directory is measured through the
  // link, a regular file is its own length, anything else is 0.
  int any = open_path(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (any < 0) return 0;
  struct stat st{};
  int rc = fstat(any, &st);
  close(any);
  if (rc != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    int target = open_path(path, kDirFlags);
    if (target >= 0) return sum_tree(DirAccess::adopt(target));
  }
  return 0;
}

bool is_directory(const PathString& path) {
  if (path.find('\0') != PathString::npos) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENAMETOOLONG) return false;
  int fd = open_path(path, kDirFlags);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void join_path(PathString& base, PathView name) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
}

std::string to_text_lossy(PathView native) {
  std::string out;
  out.reserve(native.size());
  const auto* s = reinterpret_cast<const unsigned char*>(native.data());
  const std::size_t n = native.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode table 3-7),
    // which also rules out overlongs, surrogates and values above U+10FFFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t good = 1;  // bytes of the maximal valid prefix seen
    if (len != 0) {
      for (; good < len && i + good < n; ++good) {
        unsigned char b = s[i + good];
        unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
      }
    }
    if (len != 0 && good == len) {
      out.append(reinterpret_cast<const char*>(s + i), len);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += good;
  }
  return out;
}

std::string error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text = msg ? msg : "Unknown error";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace trovella::platform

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
