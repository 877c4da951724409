// The user's environment and processes on Linux (and, for the environment,
// any POSIX system): /proc, read without following anything a process
// could change under us beyond the links /proc itself gives.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/platform/user.h"

namespace trovella::platform {

HostOs host_os() {
#ifdef __APPLE__
  return HostOs::kMacos;
#else
  return HostOs::kLinux;
#endif
}

// The view need not end in a NUL, so it is copied into a string before getenv sees it. A variable
// set to nothing gives an empty string, not nullopt.
std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

namespace {

// A small file of /proc read whole (at most `cap` bytes).
std::string read_proc(int dirfd, const char* name, std::size_t cap) {
  std::string out;
  const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char buf[4096];
  // One read can bring 4096 bytes, so `out` may pass the cap and is cut afterwards: with cap 256,
  // a 1000-byte file is read once and trimmed to 256. A read error ends the loop and keeps what
  // came before it.
  while (out.size() < cap) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  if (out.size() > cap) out.resize(cap);
  return out;
}

std::string read_link(int dirfd, const char* name) {
  std::string out(4096, '\0');
  const ssize_t n = readlinkat(dirfd, name, out.data(), out.size());
  // readlinkat adds no NUL and cuts a long target without an error, so a completely filled buffer
  // counts as cut: 4095 bytes are accepted, 4096 give an empty string.
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void read_open_files(int piddir, UserProcess& p) {
  const int fd = openat(piddir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns `fd`, which stays usable for read_link below until closedir closes
  // it; only the failure path closes it directly.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return;
  }
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string target = read_link(fd, e->d_name);
    // Sockets, pipes and anonymous files read "socket:[...]" and the like.
    if (!target.empty() && target[0] == '/') p.open_files.push_back(std::move(target));
  }
  closedir(dir);
}

}  // namespace

std::vector<UserProcess> user_processes(bool with_files) {
  std::vector<UserProcess> out;
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return out;
  DIR* dir = fdopendir(proc);
  if (!dir) {
    close(proc);
    return out;
  }
  const uid_t me = geteuid();
  const pid_t self = getpid();
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const unsigned long long pid = std::strtoull(e->d_name, &end, 10);
    // Only names that are digits to the end are processes: "self" stops the parse at its first
    // character, "12x" at its third.
    if (end == e->d_name || *end != '\0' || pid == static_cast<unsigned long long>(self)) continue;
    // Everything below is read relative to this descriptor, so a process that ends and has its
    // number reused cannot mix two processes in one record.
    const int piddir = openat(proc, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (piddir < 0) continue;
    struct stat st {};
    if (fstat(piddir, &st) != 0 || st.st_uid != me) {
      close(piddir);
      continue;
    }
    UserProcess p;
    p.pid = pid;
    p.name = read_proc(piddir, "comm", 256);
    while (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    const std::string cmdline = read_proc(piddir, "cmdline", 64 * 1024);
    // Arguments end in NUL: "ls\0-l\0" gives "ls" from 0 to 2, then "-l" from 3 to 5, and `at`
    // reaches 6, the size. Empty arguments are kept, and a last one without its NUL runs to the
    // end.
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t nul = cmdline.find('\0', at);
      const std::size_t stop = nul == std::string::npos ? cmdline.size() : nul;
      p.args.emplace_back(cmdline, at, stop - at);
      at = stop + 1;
    }
    p.exe = read_link(piddir, "exe");
    p.cwd = read_link(piddir, "cwd");
    if (with_files) read_open_files(piddir, p);
    close(piddir);
    // A process whose name could not be read is dropped; an empty `exe`, `cwd` or `args` does not
    // drop it.
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  closedir(dir);
  return out;
}

}  // namespace trovella::platform
