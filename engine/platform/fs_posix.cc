// POSIX (Linux) implementation of the file-system seam.
//
// Listings use getdents64 with a large buffer: the listing's d_type tells
// directories from files without a stat per entry; only regular files pay one
// fstatat for their length (Linux listings carry none).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/capped_read.h"
#include "engine/platform/fault_internal.h"
#include "engine/platform/fs.h"
#include "engine/platform/fs_posix_internal.h"

namespace trovella::platform {

// Deep trees need one descriptor per level; the default soft limit (1024)
// would cut them short, so use what the hard limit allows. Checked on every
// walk, not once per process, so that a limit lowered after start-up cannot
// cut a deep tree short; it costs one getrlimit.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

namespace {

// One entry's name: not empty, no separator, no NUL (which would cut the
// name short at the system call).
bool is_single_name(const std::string& n) {
  return !n.empty() && n.find('\0') == std::string::npos && n.find('/') == std::string::npos;
}

}  // namespace

// Out of descriptors is no answer about the entry: other walks of the scan,
// or other threads of the program, give theirs back soon. Waits up to about
// 5 s in all before the error stands (kExhausted); the walks then stop
// rather than wait again for each entry left.
bool wait_for_descriptor(int& waited_ms) {
  if ((errno != EMFILE && errno != ENFILE) || waited_ms >= 5000) return false;
  const int step = std::clamp(waited_ms / 4, 1, 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(step));
  waited_ms += step;
  return true;
}

int retry_open(int dirfd, const char* name, int flags) {
  int fd;
  int waited_ms = 0;
  do {
    fd = openat(dirfd, name, flags);
  } while (fd < 0 && (errno == EINTR || wait_for_descriptor(waited_ms)));
  return fd;
}

namespace {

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
    if (part.empty()) part.assign(1, '.');  // (assigning "." trips a false -Wrestrict)
    int fd = retry_open(dirfd, part.c_str(), last ? last_flags : kDirFlags);
    int saved = errno;
    if (dirfd != AT_FDCWD) close(dirfd);
    errno = saved;
    if (fd < 0 || last) return fd;
    dirfd = fd;
    pos = end;
  }
}

}  // namespace

int open_path(const PathString& path, int flags) {
  if (path.find('\0') != PathString::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd = retry_open(AT_FDCWD, path.c_str(), flags);
  if (fd < 0 && errno == ENAMETOOLONG) fd = open_long_path(path, flags);
  return fd;
}

void UniqueHandle::reset(std::intptr_t handle) {
  if (handle_ != kInvalid) close(static_cast<int>(handle_));
  handle_ = handle;
}

std::optional<DirId> dir_id(const Dir& dir) {
  NodeInfo info;
  if (!dir.is_open() || !node_info(DirAccess::fd(dir), "", info)) return std::nullopt;
  return DirId{info.device, info.inode};
}

std::optional<RootId> root_identity(const Dir& dir) {
  const std::optional<DirId> id = dir_id(dir);
  if (!id) return std::nullopt;
  RootId root(*id);
  const int fd = DirAccess::fd(dir);
  struct statx stx {};
  if (!statx_refused() &&
      statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_BTIME, &stx) == 0 &&
      (stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec >= 0) {
    root.birth =
        static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1000000000u + stx.stx_btime.tv_nsec;
  }
  // The kernel writes an int through the long the request is declared with.
  long generation = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    root.generation = static_cast<std::uint32_t>(generation);
  }
  return root;
}

std::size_t descriptor_budget() {
  raise_descriptor_limit();
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 4096;
  return static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t descriptors_free() {
  const std::size_t limit = descriptor_budget();
  // The descriptors open now below the limit, from the kernel's list (one
  // inherited above a lowered limit takes no place under it); the listing's
  // own descriptor is in it. Without /proc, a guess on the safe side.
  std::size_t open = 3 + limit / 8;
  // Listed with the C library's reader: this is no walk of the user's
  // tree, and a test's fault hook is not asked about it.
  if (DIR* fds = opendir("/proc/self/fd")) {
    const unsigned long listing = static_cast<unsigned long>(dirfd(fds));
    std::size_t n = 0;
    errno = 0;
    while (const dirent* e = readdir(fds)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const unsigned long fd = std::strtoul(e->d_name, nullptr, 10);
      if (fd < limit && fd != listing) ++n;
    }
    if (errno == 0) open = n;
    closedir(fds);
  }
  return limit > open ? limit - open : 0;
}

namespace {

// File systems whose directories all share the device of their mount (no
// subvolumes with devices of their own, as btrfs and bcachefs have): below
// such a directory, openat2's refusal to cross a mount is all the checking
// an open needs. Any other keeps the stat per directory.
bool one_device_file_system(int fd) {
  constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  return type == kExt4 || type == kXfs || type == kTmpfs;
}

}  // namespace

Outcome<Dir> open_dir(const PathString& path, Follow follow) {
  if (Error e = fault_before(SeamCall::kOpenDir, path)) return e;
  raise_descriptor_limit();
  int flags = kDirFlags | (follow == Follow::kNo ? O_NOFOLLOW : 0);
  Dir d = DirAccess::adopt(open_path(path, flags));
  if (!d.is_open()) return Error::native(errno);
  DirAccess::set_one_device(d, one_device_file_system(DirAccess::fd(d)));
  return d;
}

Outcome<Dir> open_subdir(const Dir& parent, PathView name) {
  if (Error e = fault_before(SeamCall::kOpenSubdir, name)) return e;
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  // O_DIRECTORY|O_NOFOLLOW reports a link as ENOTDIR: say ELOOP, as a
  // lookup that refuses links does. (The text only: nothing is entered on
  // this stat's word.)
  auto why = [&](int code) {
    NodeInfo info;
    if (code == ENOTDIR && node_info(DirAccess::fd(parent), n.c_str(), info) &&
        S_ISLNK(info.mode)) {
      return ELOOP;
    }
    return code;
  };
  const int fast = open_within_mount(DirAccess::fd(parent), n.c_str());
  const bool fast_failed = fast < 0 && errno != ENOSYS;
  if (fast_failed && (errno == ELOOP || errno == EXDEV)) {
    // Confirmed from a stat, which neither follows the link nor triggers an
    // automount; an answer the stat belies, or one it cannot confirm, is
    // asked of openat, whose descriptor alone then decides. The stat can
    // only refuse: nothing is entered on its word.
    const int said = errno;
    NodeInfo info;
    if (node_info(DirAccess::fd(parent), n.c_str(), info) &&
        (said == ELOOP ? S_ISLNK(info.mode)
                       : S_ISDIR(info.mode) && (info.mount_root == MountRoot::kYes ||
                                                info.device != DirAccess::device(parent)))) {
      return Error::native(said);
    }
  }
  if (fast >= 0 && DirAccess::one_device(parent)) return DirAccess::adopt_below(fast, parent);
  Dir d = DirAccess::adopt(
      fast >= 0 ? fast : retry_open(DirAccess::fd(parent), n.c_str(), kDirFlags | O_NOFOLLOW));
  if (!d.is_open()) return Error::native(why(errno));
  DirAccess::set_one_device(d, DirAccess::one_device(parent));
  // One rule for every walk, asked of the descriptor just opened: another
  // device than the parent's (a mount, or a btrfs subvolume, which openat2
  // does not count as a crossing) or the root of a mount is a boundary,
  // never entered.
  if (Error e = boundary(d, parent, fast >= 0)) return e;
  if (fast_failed) confirm_openat2_refused(DirAccess::fd(parent));
  return d;
}

Outcome<DirId> plain_subdir_id(const Dir& parent, PathView name) {
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  // Opened only to be examined: O_PATH needs search permission on the
  // parent alone, as a stat does, and without O_DIRECTORY it neither
  // follows a link at `name` nor triggers an automount there.
  std::uint32_t mode = 0;
  const Dir d = DirAccess::adopt(
      retry_open(DirAccess::fd(parent), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), &mode);
  if (!d.is_open()) return Error::native(errno);
  if (S_ISLNK(mode)) return Error::of(ErrorKind::kLink);
  if (!S_ISDIR(mode)) return Error::of(ErrorKind::kNotDirectory);
  if (Error e = boundary(d, parent, false)) return e;
  const std::optional<DirId> id = dir_id(d);
  if (!id) return Error::native(errno);
  return *id;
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
  // A descriptor remembers where its last listing stopped; a fresh one is
  // at its start.
  done_ = !dir.is_open() ||
          (!DirAccess::first_listing(dir) && lseek(DirAccess::fd(dir), 0, SEEK_SET) < 0);
  if (dir.is_open() && done_) error_ = Error::native(errno);
  if (!done_) {
    error_ = fault_before(SeamCall::kList, {});
    done_ = static_cast<bool>(error_);
  }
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
        if (n < 0) error_ = Error::native(errno);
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
    bool hide_type = false;
    if (Error e = fault_on_entry(entry.name, hide_type)) {
      error_ = e;
      done_ = true;
      return false;
    }
    switch (hide_type ? static_cast<unsigned char>(DT_UNKNOWN) : d->d_type) {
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
        struct stat st {};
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

namespace {

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.length = info.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.allocated =
      static_cast<std::uint64_t>(st.st_blocks) * 512;  // st_blocks is in 512-byte units
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.file_id = static_cast<std::uint64_t>(st.st_ino);
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  return info;
}

EntryInfo info_of(const struct statx& stx) {
  EntryInfo info;
  info.regular = S_ISREG(stx.stx_mode);
  info.length = info.regular ? stx.stx_size : 0;
  info.allocated = stx.stx_blocks * 512;  // in 512-byte units
  info.links = stx.stx_nlink;
  info.file_id = stx.stx_ino;
  info.modified = stx.stx_mtime.tv_sec;
  info.changed = stx.stx_ctime.tv_sec;
  return info;
}

}  // namespace

Outcome<EntryInfo> DirReader::info(const Entry& entry) {
  const int fd = DirAccess::fd(dir_);
  const char* name = c_name(entry.name);
  // statx, where it answers, says whether the entry is a mount's root in
  // the same call that measures it.
  if (!statx_refused()) {
    struct statx stx {};
    if (statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, &stx) == 0) {
      const MountRoot said = !(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
                                 ? MountRoot::kUnknown
                             : (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ? MountRoot::kYes
                                                                            : MountRoot::kNo;
      if (Error e = entry_boundary(dir_, name, stx.stx_mode, DirAccess::device_of(stx), said)) {
        return e;
      }
      return info_of(stx);
    }
  }
  struct stat st {};
  if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::native(errno);
  const std::uint64_t device =
      (static_cast<std::uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev);
  if (Error e = entry_boundary(dir_, name, st.st_mode, device, MountRoot::kUnknown)) return e;
  return info_of(st);
}

std::optional<EntryInfo> dir_info(const Dir& dir) {
  struct stat st {};
  if (!dir.is_open() || fstat(DirAccess::fd(dir), &st) != 0) return std::nullopt;
  return info_of(st);
}

Error create_empty_file(const Dir& dir, PathView name) {
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  int fd;
  do {
    fd = openat(DirAccess::fd(dir), n.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::native(errno);
  close(fd);
  return {};
}

Outcome<bool> remove_empty_file(const Dir& dir, PathView name) {
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  const int at = DirAccess::fd(dir);
  struct stat st {};
  if (fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error::native(errno);
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return false;
  // Asked again of the file itself, opened without following a link or
  // blocking: what the name gave a moment ago may have been swapped.
  const int fd =
      retry_open(at, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? Outcome<bool>(false) : Outcome<bool>(Error::native(errno));
  struct stat own {};
  const bool same = fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_size == 0 &&
                    own.st_ino == st.st_ino && own.st_dev == st.st_dev;
  close(fd);
  if (!same) return false;
  if (unlinkat(at, n.c_str(), 0) != 0) return Error::native(errno);
  return true;
}

std::optional<PathString> state_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return PathString(state) + "/trovella";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return PathString(home) + "/.local/state/trovella";
  return std::nullopt;
}

Error make_folders(const PathString& path) {
  if (path.find('\0') != PathString::npos) return Error::native(EINVAL);
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const PathString part = path.substr(0, end);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::native(errno);
    }
    if (end == PathString::npos) break;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Error::native(errno);
  return S_ISDIR(st.st_mode) ? Error() : Error::native(ENOTDIR);
}

Error append_to_file(const Dir& dir, PathView name, std::string_view text) {
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  int fd;
  do {
    // O_NONBLOCK: a FIFO put there never stalls the writer, and is refused.
    fd = openat(DirAccess::fd(dir), n.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::native(errno);
  UniqueHandle owner(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::native(errno);
  if (!S_ISREG(st.st_mode)) return Error::native(EINVAL);
  // One write of a whole line: appends of other writers land before or
  // after it, never inside it.
  ssize_t written;
  do {
    written = write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return Error::native(errno);
  if (static_cast<std::size_t>(written) != text.size()) return Error::native(ENOSPC);
  return {};
}

Outcome<UniqueHandle> hold_lock(const Dir& dir, PathView name) {
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  int fd;
  do {
    fd = openat(DirAccess::fd(dir), n.c_str(),
                O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::native(errno);
  UniqueHandle owner(fd);
  int locked;
  do {
    locked = flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return Error::native(errno);
  return owner;
}

Outcome<std::int64_t> entry_modified(const Dir& dir, PathView name) {
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  struct stat st {};
  if (fstatat(DirAccess::fd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::native(errno);
  }
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

Outcome<Dir> open_lookup_dir(const Dir& parent, PathView name, Follow follow) {
  if (Error e = fault_before(SeamCall::kOpenLookupDir, name)) return e;
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  // O_PATH: opening needs no read permission and never blocks; the
  // descriptor serves only as the base of further lookups.
  int fd = retry_open(DirAccess::fd(parent), n.c_str(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC | (follow == Follow::kNo ? O_NOFOLLOW : 0));
  if (fd < 0) return Error::native(errno);
  std::uint32_t mode = 0;
  Dir d = DirAccess::adopt(fd, &mode);
  if (!d.is_open()) return Error::native(errno);
  // With O_PATH, O_NOFOLLOW may give the link itself rather than fail.
  if (!S_ISDIR(mode)) return Error::of(S_ISLNK(mode) ? ErrorKind::kLink : ErrorKind::kNotDirectory);
  return d;
}

Outcome<std::string> read_small_file(const Dir& dir, PathView name, std::size_t cap) {
  if (Error e = fault_before(SeamCall::kReadFile, name)) return e;
  std::string n(name);
  if (!is_single_name(n)) return Error::native(EINVAL);
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer; O_NOCTTY:
  // a terminal never becomes ours. Neither changes how a regular file reads.
  const int fd = retry_open(DirAccess::fd(dir), n.c_str(),
                            O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::native(errno);
  UniqueHandle owner(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Error::native(errno);
  if (!S_ISREG(st.st_mode)) return Error::native(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (st.st_size < 0) return Error::native(EFBIG);
  return read_capped(static_cast<std::uint64_t>(st.st_size), cap, Error::native(EFBIG),
                     [fd](char* buffer, std::size_t n) -> Outcome<std::size_t> {
                       for (;;) {
                         const ssize_t r = read(fd, buffer, n);
                         if (r >= 0) return static_cast<std::size_t>(r);
                         if (errno != EINTR) return Error::native(errno);
                       }
                     });
}

bool is_directory(const PathString& path) {
  if (path.find('\0') != PathString::npos) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENAMETOOLONG) return false;
  int fd = open_path(path, kDirFlags);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::optional<PathString> canonical_path(const PathString& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p.native();
}

PathString to_native(std::string_view utf8) {
  return PathString(utf8);
}

std::size_t root_length(PathView path) {
  return !path.empty() && path.front() == '/' ? 1 : 0;
}

bool is_separator(PathString::value_type c) {
  return c == '/';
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

}  // namespace trovella::platform
