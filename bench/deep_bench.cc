// trovella-bench-deep: peak memory and time of a scan and a root-bound
// cleanup of one very deep tree: a chain of --levels directories (default
// 3,000) with --name-length-byte names (default 250), a node_modules at its
// bottom, and a target that holds a second such chain. Whole paths of this
// tree are 750 KB long; a walk that kept each level's full path would need
// gigabytes, one that keeps names needs the chain's names once.
//
//   trovella-bench-deep [--levels N] [--name-length L] [--work DIR] [--cli PATH]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/setup.h"
#include "engine/remove.h"

namespace {

using namespace trovella::bench;

// Makes `levels` directories named `name` below the open `fd`, one file of
// one byte every 100 levels, and returns the deepest one's descriptor.
int make_chain(int fd, const std::string& name, int levels) {
  for (int i = 0; i < levels && fd >= 0; ++i) {
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    if (fd >= 0 && i % 100 == 0) {
      int f = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f >= 0 && write(f, "x", 1) != 1) std::fprintf(stderr, "write failed\n");
      if (f >= 0) close(f);
    }
  }
  return fd;
}

// Runs the deletion job in a forked child: paths this long do not fit on a
// command line (Linux takes at most 128 KiB per argument). The child starts
// as small as this process is now, which is what its peak then includes.
Sample delete_in_child(const std::vector<std::string>& paths, const std::string& root,
                       const std::string& out) {
  Sample s;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    struct Quiet final : trovella::engine::EventEmitter {
      bool emit(std::string_view, const trovella::engine::ProgressEvent&) override { return true; }
    };
    auto report = trovella::engine::run_delete(std::make_shared<Quiet>(), paths, root);
    std::ofstream(out) << trovella::engine::to_json(report);
    _exit(report.failed.empty() ? 0 : 1);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  s.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  s.peak_kib = static_cast<std::uint64_t>(ru.ru_maxrss);
  s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  start_spawner();
  int levels = 3000;
  std::size_t name_length = 250;
  std::string work = "/tmp/trovella-bench";
  std::string cli = std::string(TROVELLA_BENCH_CLI);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--levels" && i + 1 < argc) {
      levels = std::atoi(argv[++i]);
    } else if (a == "--name-length" && i + 1 < argc) {
      name_length = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (a == "--cli" && i + 1 < argc) {
      cli = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: trovella-bench-deep [--levels N] [--name-length L] [--work DIR] "
                   "[--cli PATH]\n");
      return 2;
    }
  }
  if (name_length < 1 || name_length > 255 || levels < 1) {
    std::fprintf(stderr, "--name-length must be 1..255 and --levels at least 1\n");
    return 2;
  }
  std::printf("deep-walk benchmark: %d levels of %zu-byte names; load average %s\n", levels,
              name_length, load_average().c_str());

  const std::string root = work + "/deep-" + std::to_string(getpid());
  int code = 0;
  (void)capture("mkdir -p " + shell_quote(root + "/p"), code);
  const std::string name(name_length, 'n');
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fd = make_chain(fd, name, levels);
  if (fd < 0 || mkdirat(fd, "node_modules", 0755) != 0) {
    std::fprintf(stderr, "could not make the chain\n");
    return 1;
  }
  close(fd);
  fd = open((root + "/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || mkdirat(fd, "target", 0755) != 0) return 1;
  int target = openat(fd, "target", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(fd);
  close(make_chain(target, name, levels));

  Series scan{"trovella-cli scan", {}};
  Series remove{"run_delete with root (forked)", {}};
  const std::string out = root + ".json";
  scan.samples.push_back(run_child({cli, "scan", root}, out));
  nlohmann::json report = nlohmann::json::parse(read_file(out), nullptr, false);
  std::vector<std::string> paths;
  bool good = !report.is_discarded() && report["total_count"] == 2;
  if (good) {
    for (const auto& d : report["dirs"]) paths.push_back(d["path"].get<std::string>());
  }
  report = nlohmann::json();
  remove.samples.push_back(delete_in_child(paths, root, out));
  nlohmann::json removed = nlohmann::json::parse(read_file(out), nullptr, false);
  good = good && !removed.is_discarded() && removed["ok"] == 2;

  print_table({scan, remove});
  const double peak = std::max(scan.peak_mib(), remove.peak_mib());
  std::printf("\npeak memory %.1f MiB   goal < 64 MiB   %s\n", peak, peak < 64 ? "MET" : "MISSED");
  std::printf("results: %s\n", good ? "both found, measured and removed"
                                    : "SOMETHING WENT WRONG (scan or cleanup incomplete)");
  (void)capture("rm -rf " + shell_quote(root) + " " + shell_quote(out), code);
  return good ? 0 : 1;
}
