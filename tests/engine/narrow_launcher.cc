// Runs a program narrowed as a sandbox or a small machine would narrow it,
// for the tests that check the command line there:
//
//   trovella-narrow [--refuse CALL ERRNO]... [--nofile N] [--cores N] -- PROGRAM ARG...
//
// --refuse makes the system call CALL (by name) fail with ERRNO (a number)
// through a seccomp filter; --nofile sets both descriptor limits; --cores
// makes the program see N cores, by mounting a list of N online cores over
// the kernel's in a mount namespace of its own (the C++ library counts cores
// from that file), so that nothing in the program itself needs a seam.
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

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
  long nofile = 0, cores = 0;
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
    } else {
      return fail(
          "usage: trovella-narrow [--refuse CALL ERRNO]... [--nofile N] [--cores N] -- "
          "PROGRAM ARG...");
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
  if (nofile > 0) {
    const rlimit lim{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return fail("cannot set the descriptor limit");
  }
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
  execv(argv[i], argv + i);
  std::perror("trovella-narrow: exec");
  return 126;
}
