// Test helpers that only POSIX has: mounts made for one test, running as
// the user nobody, file modes in snapshots, and the command line run in a
// child process (narrowed by the trovella-narrow launcher where asked).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tree.h"

namespace trovella::testing {

// The error texts the POSIX tests compare with, as the system words them.
inline constexpr char kNotDir[] = "Not a directory (os error 20)";

inline constexpr unsigned kNobody = 65534;

// Runs `fn` in a child process as the unprivileged user nobody, so that
// permission checks apply even when the tests run as root. Returns the
// child's exit status (0 when fn returned true).
template <class Fn>
int run_as_nobody(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0) {
      if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(3);
    }
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Gives `root` and everything below it, links themselves, to `uid`.
inline void chown_tree(const std::string& root, unsigned uid) {
  ASSERT_EQ(lchown(root.c_str(), uid, uid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

// snapshot() with each entry's mode in front.
inline std::map<std::string, std::string> mode_snapshot(const std::string& root) {
  std::map<std::string, std::string> out = snapshot(root);
  for (auto& [rel, description] : out) {
    struct stat st {};
    const std::string p = rel == "." ? root : root + "/" + rel;
    if (lstat(p.c_str(), &st) == 0) description = std::to_string(st.st_mode) + " " + description;
  }
  return out;
}

// Mounts made for one test, undone at its end whatever happens (the last
// one first).
class Mounts {
 public:
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  // mount(2) at `target` (made first); gives 0 or the errno.
  int mount(const std::string& source, const std::string& target, const char* type,
            unsigned long flags, const char* data = nullptr) {
    fs::create_directories(target);
    if (::mount(source.c_str(), target.c_str(), type, flags, data) != 0) return errno;
    points_.push_back(target);
    return 0;
  }
  // The shell's `COMMAND 'POINT'` (a mount command); true when it mounted.
  bool run(const std::string& command, const std::string& point) {
    if (std::system((command + " '" + point + "'").c_str()) != 0) return false;
    points_.push_back(point);
    return true;
  }

 private:
  std::vector<std::string> points_;
};

// The immutable flag (chattr +i) on a file for one scope, taken off at its
// end whatever happens: not even root may then unlink the file.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      error_ = errno;
      return;
    }
    flags |= FS_IMMUTABLE_FL;
    if (ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) error_ = errno;
  }
  ~Immutable() {
    if (fd_ < 0) return;
    int flags = 0;
    if (ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    close(fd_);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  // 0 once the flag is set; else why not (a file system without file flags
  // among the reasons).
  int error() const { return error_; }
  std::string error_text() const { return platform::error_text(error_); }

 private:
  int fd_;
  int error_ = 0;
};

// What one run of the command line gave.
struct CliRun {
  std::string out;   // standard output
  std::string err;   // standard error
  int status = -1;   // exit status; -1 when killed by a signal
  int signal = 0;    // the signal that killed it
  long max_rss = 0;  // peak resident memory, KiB
};

// Where the command line's output goes: captured, or one stream broken.
enum class CliStreams : std::uint8_t {
  kCaptured,
  kOutFull,    // standard output on /dev/full: every write fails with ENOSPC
  kOutClosed,  // standard output closed
  kErrFull,    // standard error on /dev/full
};

// `trovella-cli ARGS`, under `trovella-narrow NARROW --` when NARROW is
// given. A run that still goes after a minute is killed by its alarm (kept
// across exec): a hang shows as SIGALRM, never as a test that never ends.
// Reads a child's standard output, then its standard error (small: a line
// or two), from the read ends `out` and `err` to their ends, closes them,
// and waits for the child: `run` gets all it said, its status, the signal
// that ended it and its peak memory.
inline void finish_child(pid_t pid, int out, int err, CliRun& run) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out, buf, sizeof buf)) > 0) run.out.append(buf, static_cast<std::size_t>(n));
  while ((n = ::read(err, buf, sizeof buf)) > 0) run.err.append(buf, static_cast<std::size_t>(n));
  close(out);
  close(err);
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  run.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  run.max_rss = ru.ru_maxrss;
}

inline CliRun cli(const std::vector<std::string>& args, const std::vector<std::string>& narrow = {},
                  CliStreams streams = CliStreams::kCaptured,
                  const std::vector<std::string>& locale = {"LC_ALL=C"}) {
  std::vector<std::string> all;
  if (!narrow.empty()) {
    all.push_back(TROVELLA_NARROW);
    all.insert(all.end(), narrow.begin(), narrow.end());
    all.push_back("--");
  }
  all.push_back(TROVELLA_CLI);
  all.insert(all.end(), args.begin(), args.end());
  // Everything the child needs is made before the fork: other threads of
  // this process may hold the allocator's lock at that moment.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment less the locale's variables, then `locale`: the
  // program's messages do not follow the locale of whoever runs the tests.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("LC_ALL=") || v.starts_with("LC_MESSAGES=") || v.starts_with("LANG=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.insert(env.end(), locale.begin(), locale.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  CliRun run;
  int out[2], err[2];
  if (pipe(out) != 0) return run;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    if (streams == CliStreams::kOutClosed) close(1);
    if (streams == CliStreams::kOutFull || streams == CliStreams::kErrFull) {
      const int full = open("/dev/full", O_WRONLY);
      dup2(full, streams == CliStreams::kOutFull ? 1 : 2);
      close(full);
    }
    alarm(60);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  finish_child(pid, out[0], err[0], run);
  return run;
}

// A chain of `levels` directories named `name` below `base`; gives its path.
inline std::string chain(const std::string& base, const std::string& name, int levels) {
  std::string path = base;
  for (int i = 0; i < levels; ++i) path += "/" + name;
  fs::create_directories(path);
  return path;
}

// A file at `path` holding `content`, its parents made.
inline void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// The space on disk of `path` and everything below it, each file once, as
// `du -s` counts it: what removing it all gives back.
inline std::uint64_t disk_usage(const std::string& path) {
  std::uint64_t sum = 0;
  std::vector<std::pair<dev_t, ino_t>> seen;
  auto add = [&](const std::string& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return;
    if (st.st_nlink > 1 && !S_ISDIR(st.st_mode)) {
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
      seen.push_back(id);
    }
    sum += static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  add(path);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    add(it->path().string());
  }
  return sum;
}

}  // namespace trovella::testing
