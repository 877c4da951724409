// trovella-bench-deep: peak memory and time of a scan and a root-bound
// cleanup of very deep trees: for each depth in --levels (default 3,000 and
// 24,000), a chain of that many directories with --name-length-byte names
// (default 250), a node_modules at its bottom, and a target that holds a
// second such chain. Whole paths of the 3,000-level tree are 750 KB long; a
// walk that kept each level's full path would need gigabytes, one that keeps
// names needs the chain's names once. Both walks should cost time in
// proportion to the depth: the time per level is printed for each depth, and
// the cleanup's should stay flat from one depth to the next, as the scan's
// does.
//
//   trovella-bench-deep [--levels N[,N...]] [--name-length L] [--work DIR] [--cli PATH]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// One depth's figures.
struct Depth {
  int levels = 0;
  Series scan;
  Series remove;
  bool good = false;
};

// Makes the tree of `levels` levels below `work`, scans it with the CLI and
// removes what the scan found, root-bound; the tree is gone afterwards.
Depth run_depth(int levels, const std::string& name, const std::string& work,
                const std::string& cli) {
  Depth d{levels,
          {"trovella-cli scan, " + std::to_string(levels) + " levels", {}},
          {"run_delete with root (forked), " + std::to_string(levels) + " levels", {}},
          false};
  const std::string root = work + "/deep-" + std::to_string(getpid());
  int code = 0;
  (void)capture("mkdir -p " + shell_quote(root + "/p"), code);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fd = make_chain(fd, name, levels);
  if (fd < 0 || mkdirat(fd, "node_modules", 0755) != 0) {
    std::fprintf(stderr, "could not make the chain\n");
    return d;
  }
  close(fd);
  fd = open((root + "/p").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || mkdirat(fd, "target", 0755) != 0) return d;
  int target = openat(fd, "target", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(fd);
  close(make_chain(target, name, levels));

  const std::string out = root + ".json";
  d.scan.samples.push_back(run_child({cli, "scan", root}, out));
  nlohmann::json report = nlohmann::json::parse(read_file(out), nullptr, false);
  std::vector<std::string> paths;
  bool good = !report.is_discarded() && report["total_count"] == 2;
  if (good) {
    for (const auto& found : report["dirs"]) paths.push_back(found["path"].get<std::string>());
  }
  report = nlohmann::json();
  d.remove.samples.push_back(delete_in_child(paths, root, out));
  nlohmann::json removed = nlohmann::json::parse(read_file(out), nullptr, false);
  d.good = good && !removed.is_discarded() && removed["ok"] == 2;
  (void)capture("rm -rf " + shell_quote(root) + " " + shell_quote(out), code);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  start_spawner();
  std::vector<int> depths = {3000, 24000};
  std::size_t name_length = 250;
  std::string work = "/tmp/trovella-bench";
  std::string cli = std::string(TROVELLA_BENCH_CLI);
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    std::string a = argv[i];
    if (a == "--levels" && i + 1 < argc) {
      depths.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');)
        depths.push_back(std::atoi(item.c_str()));
    } else if (a == "--name-length" && i + 1 < argc) {
      name_length = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (a == "--cli" && i + 1 < argc) {
      cli = argv[++i];
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: trovella-bench-deep [--levels N[,N...]] [--name-length L] [--work DIR] "
                 "[--cli PATH]\n");
    return 2;
  }
  if (name_length < 1 || name_length > 255 || depths.empty() ||
      *std::min_element(depths.begin(), depths.end()) < 1) {
    std::fprintf(stderr, "--name-length must be 1..255 and every --levels at least 1\n");
    return 2;
  }
  std::printf("deep-walk benchmark: %zu-byte names; load average %s\n", name_length,
              load_average().c_str());

  const std::string name(name_length, 'n');
  std::vector<Depth> runs;
  std::vector<Series> rows;
  bool good = true;
  for (int levels : depths) {
    runs.push_back(run_depth(levels, name, work, cli));
    rows.push_back(runs.back().scan);
    rows.push_back(runs.back().remove);
    good = good && runs.back().good;
  }

  print_table(rows);
  // Two chains of `levels` each are walked by the scan and removed by the
  // cleanup; the goal for memory is set for paths of 750 KB (3,000 levels).
  std::printf("\nper level of both chains, wall (CPU):\n");
  double peak = -1;
  for (const Depth& d : runs) {
    const double per = 1e6 / (2.0 * d.levels);
    std::printf(
        "  %6d levels   scan %7.1f us (%6.1f)   cleanup %7.1f us (%6.1f)   peak %6.1f MiB\n",
        d.levels, d.scan.wall() * per, d.scan.cpu() * per, d.remove.wall() * per,
        d.remove.cpu() * per, std::max(d.scan.peak_mib(), d.remove.peak_mib()));
    if (d.levels <= 3000) peak = std::max({peak, d.scan.peak_mib(), d.remove.peak_mib()});
  }
  if (peak >= 0) {
    std::printf("\npeak memory up to 3,000 levels %.1f MiB   goal < 64 MiB   %s\n", peak,
                peak < 64 ? "MET" : "MISSED");
  }
  std::printf("results: %s\n", good ? "all found, measured and removed"
                                    : "SOMETHING WENT WRONG (scan or cleanup incomplete)");
  return good ? 0 : 1;
}
