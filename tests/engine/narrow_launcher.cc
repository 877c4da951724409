// Runs a program narrowed as a sandbox or a small machine would narrow it,
// for the tests that check the command line there:
//
//   trovella-narrow [--refuse CALL ERRNO]... [--nofile N] [--cores N] [--no-proc]
//                   [--nproc N] [--nobody] [--free N] -- PROGRAM ARG...
//
// --refuse makes the system call CALL (by name) fail with ERRNO (a number)
// through a seccomp filter; --nofile sets both descriptor limits; --cores
// makes the program see N cores, by mounting a list of N online cores over
// the kernel's in a mount namespace of its own and refusing
// sched_getaffinity (ENOSYS), so that the program counts the cores online
// from that file, as where a sandbox refuses the call: nothing in the
// program itself needs a seam;
// --no-proc covers /proc with an empty file system in that namespace, as a
// chroot or a sandbox without /proc has it; --nproc sets both limits on the
// processes (threads) of the user, and --nobody runs the program as nobody,
// whom that limit binds (root is exempt); --free leaves the program only N
// descriptors free under its limit, the rest held open, as a parent that
// leaks them would.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "trovella-narrow: %s\n", what);
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, int>> refusals;
  long nofile = 0, cores = 0, nproc = 0, leave_free = -1;
  bool no_proc = false, nobody = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--refuse" && i + 2 < argc) {
      refusals.emplace_back(argv[i + 1], std::atoi(argv[i + 2]));
      i += 2;
    } else if (arg == "--nofile" && i + 1 < argc) {
      nofile = std::atol(argv[++i]);
    } else if (arg == "--cores" && i + 1 < argc) {
      cores = std::atol(argv[++i]);
    } else if (arg == "--nproc" && i + 1 < argc) {
      nproc = std::atol(argv[++i]);
    } else if (arg == "--free" && i + 1 < argc) {
      leave_free = std::atol(argv[++i]);
    } else if (arg == "--no-proc") {
      no_proc = true;
    } else if (arg == "--nobody") {
      nobody = true;
    } else {
      return fail(
          "usage: trovella-narrow [--refuse CALL ERRNO]... [--nofile N] [--cores N] [--no-proc] "
          "[--nproc N] [--nobody] [--free N] -- PROGRAM ARG...");
    }
  }
  if (i >= argc) return fail("no program to run");

  if (cores > 0) {
    char list[] = "/tmp/trovella-narrow-cores-XXXXXX";
    const int fd = mkstemp(list);
    if (fd < 0) return fail("cannot make the list of cores");
    const std::string text = "0-" + std::to_string(cores - 1) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const bool mounted =
        written && unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(list, "/sys/devices/system/cpu/online", nullptr, MS_BIND, nullptr) == 0;
    unlink(list);  // the mount keeps the file for the namespace's lifetime
    if (!mounted) return fail("cannot show another count of cores (needs root)");
  }
  if (no_proc) {
    const bool covered = unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("none", "/proc", "tmpfs", MS_RDONLY, nullptr) == 0;
    if (!covered) return fail("cannot cover /proc (needs root)");
  }
  if (nproc > 0) {
    const rlimit lim{static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) return fail("cannot set the limit on processes");
  }
  // The program is opened before privileges are dropped: nobody may not
  // reach a build below a private folder, yet the program is to run as it.
  const int program = nobody ? open(argv[i], O_PATH | O_CLOEXEC) : -1;
  if (nobody && program < 0) return fail("cannot open the program");
  if (nobody) {
    constexpr gid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return fail("cannot become nobody (needs root)");
    }
  }
  if (nofile > 0) {
    const rlimit lim{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail("cannot set the descriptor limit");
  }
  if (cores > 0) refusals.emplace_back("sched_getaffinity", ENOSYS);
  if (!refusals.empty()) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return fail("seccomp_init failed");
    for (const auto& [call, error] : refusals) {
      const int nr = seccomp_syscall_resolve_name(call.c_str());
      if (nr == __NR_SCMP_ERROR) return fail("unknown system call");
      if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<unsigned>(error)), nr, 0) != 0) {
        return fail("seccomp_rule_add failed");
      }
    }
    // Sets no_new_privs itself (SCMP_FLTATR_CTL_NNP defaults to on).
    if (seccomp_load(ctx) != 0) return fail("seccomp_load failed");
    seccomp_release(ctx);
  }
  if (leave_free >= 0) {
    std::vector<int> held;
    for (int fd; (fd = dup(2)) >= 0;) held.push_back(fd);
    if (static_cast<long>(held.size()) < leave_free)
      return fail("fewer descriptors free than asked");
    for (long n = 0; n < leave_free; ++n) {
      close(held.back());
      held.pop_back();
    }
  }
  // A sanitizer build's leak check stops every thread through clone and
  // reads /proc, which the narrowing may take away: it is left to the runs
  // that are not narrowed.
  std::string asan = "detect_leaks=0";
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  // With a limit on processes, exec fails with EAGAIN while nobody has more
  // than that many running: a test run beside this one as nobody, which
  // soon ends. Waited for, up to a minute, rather than failing this test.
  for (int tries = 0;; ++tries) {
    if (nobody) {
      syscall(SYS_execveat, program, "", argv + i, environ, AT_EMPTY_PATH);
    } else {
      execv(argv[i], argv + i);
    }
    if (errno != EAGAIN || nproc <= 0 || tries >= 6000) break;
    usleep(10000);
  }
  std::perror("trovella-narrow: exec");
  return 126;
}
