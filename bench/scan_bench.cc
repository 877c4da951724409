// trovella-bench-scan: times a full scan and discovery alone against public
// tools doing the same job on the same corpus, in one run, hot cache (or
// cold with --cold: the page cache dropped before every run of every tool).
//
//   trovella-bench-scan [--files N | --million] [--runs R] [--root DIR] ...
//   trovella-bench-scan --sizes 0.3,1,5 [--runs R] [--cold] ...
//
// The floor (trovella-bench-floor: a bare two-thread walker doing the same
// system calls' work) is the scan's limit reference. With --sizes, only the
// scan and the floor run, on home folders of so many million files kept
// under --cache, to show what grows with the tree's size, and beside them the
// scan sending each folder's record as the window does against the same
// scan sending none: what rows shown while the disk is read cost.
//
// Every tool runs as a child process, so that its peak memory is its own
// (wait4's rusage). Rounds rotate the order of the tools, so that a burst of
// load from elsewhere does not always hit the same one.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"
#include "bench/setup.h"
#include "engine/scan.h"

namespace {

using namespace trovella::bench;

class NullEmitter final : public trovella::engine::EventEmitter {
 public:
  bool emit(std::string_view, const trovella::engine::ProgressEvent&) override { return true; }
};

constexpr char kDiscoverMode[] = "--discover-only";
// The child for "discovery alone": the engine's discover_dirs, one found path
// per line on standard output, as fd prints them.
int discover_child(const std::string& root) {
  std::string out;
  for (const auto& p : discover(root)) {
    out += p;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// The children for the cost of the rows sent while a scan runs: the scan
// in this process with what the window's emitter does for each event (its
// JSON, queued as the event queue's item under a lock, batches taken off as
// the UI thread takes them), with every folder's record sent as it is
// measured, or with those records dropped unmade as before they were sent.
constexpr char kPageEventsMode[] = "--page-events";
constexpr char kPageEventsWithoutRowsMode[] = "--page-events-without-rows";

std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

class PageLikeEmitter final : public trovella::engine::EventEmitter {
 public:
  explicit PageLikeEmitter(bool rows) : rows_(rows) {}
  bool emit(std::string_view name, const trovella::engine::ProgressEvent& event) override {
    return push(name, trovella::engine::to_json(event));
  }
  bool emit_dir(std::string_view name, const trovella::engine::CleanableDir& dir) override {
    if (!rows_) return false;
    // The calling thread's own CPU time: under load a thread taken off its
    // core inside the call would count the wait otherwise.
    const std::int64_t start = thread_cpu_ns();
    const bool sent = push(name, trovella::engine::to_json(dir));
    rows_ns_ += thread_cpu_ns() - start;
    ++rows_sent_;
    return sent;
  }
  std::size_t sent() const { return sent_; }
  // The records sent, and the CPU time the measuring threads spent sending them.
  std::uint64_t rows_sent() const { return rows_sent_; }
  double rows_seconds() const { return static_cast<double>(rows_ns_.load()) / 1e9; }

 private:
  bool push(std::string_view name, const std::string& payload) {
    std::string item = "[\"";
    item += name;
    item += "\",";
    item += payload;
    item += ']';
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(item));
    // What a turn of the UI loop takes at most.
    if (queue_.size() >= 2000) queue_.clear();
    ++sent_;
    return true;
  }
  const bool rows_;
  std::atomic<std::uint64_t> rows_sent_{0};
  std::atomic<std::int64_t> rows_ns_{0};
  std::mutex mu_;
  std::vector<std::string> queue_;
  std::size_t sent_ = 0;
};

int page_events_child(const std::string& root, bool rows) {
  auto emitter = std::make_shared<PageLikeEmitter>(rows);
  auto report = trovella::engine::run_scan(emitter, root, {});
  if (!report.ok()) {
    std::fprintf(stderr, "%s\n", report.error().c_str());
    return 1;
  }
  const std::string out = trovella::engine::to_json(report.value()) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // What the rows cost the scan, whatever the disk and the cache did: the
  // time spent sending them against the scan's own CPU time.
  if (rows) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::fprintf(stderr, "rows sent: %llu, %.3f s CPU sending them, of the scan's %.3f s: %.2f%%\n",
                 static_cast<unsigned long long>(emitter->rows_sent()), emitter->rows_seconds(),
                 cpu, 100.0 * emitter->rows_seconds() / std::max(cpu, 1e-9));
  }
  return 0;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (line.size() > 1 && line.back() == '/') line.pop_back();
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// "BYTES<TAB>PATH" lines into a map (du -sb's output, and our own find's).
std::map<std::string, std::uint64_t> sizes_of(const std::string& text, bool path_first) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string a = line.substr(0, tab), b = line.substr(tab + 1);
    if (path_first) std::swap(a, b);
    out[b] += std::strtoull(a.c_str(), nullptr, 10);
  }
  return out;
}

const char* verdict(bool ok) {
  return ok ? "MET" : "MISSED";
}

struct Tool {
  std::string name;
  std::vector<std::string> argv;
  std::string out;
};

// One timed run of `tool`; cold, after the page cache is dropped, with
// what the disk served meanwhile. False when the cache could not be dropped.
bool timed_run(const Tool& tool, bool cold, const std::string& device, Sample& sample) {
  if (cold && !drop_caches()) {
    std::fprintf(stderr, "could not drop the page cache\n");
    return false;
  }
  const DiskReads before = device.empty() ? DiskReads{} : disk_reads(device);
  sample = run_child(tool.argv, tool.out);
  if (!device.empty()) {
    const DiskReads after = disk_reads(device);
    sample.read_requests = after.requests - before.requests;
    sample.read_bytes = after.bytes - before.bytes;
  }
  return true;
}

// Cold: the reads each tool asked of the disk, medians, and ours against
// the floor's. With each program's run on an empty folder (`ours_empty`,
// `floor_empty`), the tree's reads are compared too: a cold start reads the
// program and its libraries (oneTBB, and the engine's larger binary) before
// it reads any folder, which is no read of the tree.
void print_disk_reads(const std::vector<Series>& rows, std::size_t ours, std::size_t floor,
                      const std::string& device, std::size_t ours_empty = SIZE_MAX,
                      std::size_t floor_empty = SIZE_MAX) {
  std::printf("\ndisk reads (block device %s, /proc/diskstats, median per run):\n", device.c_str());
  for (const Series& r : rows) {
    std::printf("  %-44s %9.0f requests %9.1f MiB\n", r.name.c_str(), r.read_requests(),
                r.read_mib());
  }
  const double req = rows[ours].read_requests() / std::max(1.0, rows[floor].read_requests());
  const double bytes = rows[ours].read_mib() / std::max(1e-9, rows[floor].read_mib());
  if (ours_empty == SIZE_MAX || floor_empty == SIZE_MAX) {
    std::printf("  ours / floor: requests %.3fx, bytes %.3fx   goal <= 1.05x   %s\n", req, bytes,
                verdict(req <= 1.05 && bytes <= 1.05));
    return;
  }
  std::printf("  ours / floor, whole runs: requests %.3fx, bytes %.3fx\n", req, bytes);
  const double tree_req =
      (rows[ours].read_requests() - rows[ours_empty].read_requests()) /
      std::max(1.0, rows[floor].read_requests() - rows[floor_empty].read_requests());
  const double tree_bytes = (rows[ours].read_mib() - rows[ours_empty].read_mib()) /
                            std::max(1e-9, rows[floor].read_mib() - rows[floor_empty].read_mib());
  std::printf(
      "  ours / floor, the tree's reads (each program's start on an empty folder taken off):\n"
      "                requests %.3fx, bytes %.3fx   goal <= 1.05x   %s\n",
      tree_req, tree_bytes, verdict(tree_req <= 1.05 && tree_bytes <= 1.05));
}

std::string self_path(const char* argv0) {
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  return len > 0 ? std::string(self, static_cast<std::size_t>(len)) : argv0;
}

// The floor's program, built beside this one.
std::string floor_path(const char* argv0) {
  const std::string self = self_path(argv0);
  return self.substr(0, self.rfind('/') + 1) + "trovella-bench-floor";
}

std::vector<std::string> floor_argv(const std::string& floor, const std::string& root) {
  std::vector<std::string> argv = {floor, root};
  for (const auto& n : trovella::engine::default_targets()) argv.push_back(n);
  return argv;
}

// Found folder -> bytes, from our report and from the floor's lines.
std::map<std::string, std::uint64_t> report_sizes(const std::string& path) {
  std::map<std::string, std::uint64_t> out;
  nlohmann::json report = nlohmann::json::parse(read_file(path), nullptr, false);
  if (report.is_discarded()) return out;
  for (const auto& d : report["dirs"]) out[d["path"].get<std::string>()] = d["bytes"];
  return out;
}

// fd's pattern for the built-in names, whole names only.
std::string fd_pattern() {
  std::string regex;
  for (const auto& n : trovella::engine::default_targets()) {
    std::string escaped;
    for (char c : n) escaped += c == '.' ? std::string("\\.") : std::string(1, c);
    regex += (regex.empty() ? "" : "|") + escaped;
  }
  return "^(" + regex + ")$";
}

// The processors this benchmark may run on, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Whether `program` is on the PATH.
bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// --sizes with --cores: on each home folder, every tool pinned to 1, 2, ...
// processors in turn (taskset, the first of those this benchmark may use),
// the floor with as many threads, gdu and fd beside where installed; the
// ratios per core count and size are the medians of each round's.
int run_cores(const BenchOptions& options, const char* argv0) {
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.empty() || !installed("taskset")) {
    std::fprintf(stderr, "--cores needs taskset and the processors this process may use\n");
    return 2;
  }
  std::vector<unsigned> counts;
  for (unsigned c : options.cores) {
    const unsigned n = c == 0 ? static_cast<unsigned>(cpus.size()) : c;
    if (n > cpus.size()) {
      std::printf("%u cores: more than the %zu this machine lets the benchmark use, left out\n", n,
                  cpus.size());
    } else if (std::find(counts.begin(), counts.end(), n) == counts.end()) {
      counts.push_back(n);
    }
  }
  const bool gdu = installed("gdu"), fd = installed("fdfind");
  if (!gdu || !fd) {
    std::printf("not installed, left out: %s%s(scripts/install-deps.sh --bench)\n",
                gdu ? "" : "gdu ", fd ? "" : "fdfind ");
  }
  Scratch scratch(options, "scan-cores");
  const std::string floor = floor_path(argv0);
  struct Cell {
    double millions = 0;
    unsigned cores = 0;
    std::vector<Series> series;
    std::vector<double> floor_ratios, gdu_ratios, fd_ratios;
    std::string load;
  };
  std::vector<Cell> cells;
  bool agree = true;
  for (double millions : options.sizes) {
    CorpusOptions corpus = options.corpus;
    corpus.files = static_cast<std::uint64_t>(millions * 1e6);
    corpus.home = true;
    CorpusStats stats;
    const std::string root = cached_corpus(corpus, options.cache, stats);
    if (root.empty()) return 1;
    for (unsigned n : counts) {
      std::string list;
      for (unsigned i = 0; i < n; ++i) list += (i ? "," : "") + std::to_string(cpus[i]);
      const std::vector<std::string> pin = {"taskset", "-c", list};
      const std::string tag =
          scratch.path() + "/" + std::to_string(corpus.files) + "-" + std::to_string(n);
      auto pinned = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), pin.begin(), pin.end());
        return argv;
      };
      std::vector<std::string> floor_cmd = floor_argv(floor, root);
      floor_cmd.insert(floor_cmd.begin() + 1, {"-j", std::to_string(n)});
      std::vector<Tool> tools = {
          {"trovella-cli scan", pinned({options.cli, "scan", root}), tag + "-ours.json"},
          {"floor -j " + std::to_string(n), pinned(floor_cmd), tag + "-floor.txt"},
      };
      const std::size_t gdu_at = gdu ? tools.size() : SIZE_MAX;
      if (gdu) {
        tools.push_back(
            {"gdu -n -p -c -a", pinned({"gdu", "-n", "-p", "-c", "-a", root}), tag + "-gdu.txt"});
      }
      const std::size_t fd_at = fd ? tools.size() : SIZE_MAX;
      if (fd) {
        tools.push_back(
            {"fdfind -s -H -I -t d --prune",
             pinned({"fdfind", "-s", "-H", "-I", "-t", "d", "--prune", fd_pattern(), root}),
             tag + "-fd.txt"});
      }
      const std::string device = options.cold ? disk_of(root) : std::string();
      std::printf("\n%g M files on %u cores (taskset -c %s): load average before: %s\n", millions,
                  n, list.c_str(), load_average().c_str());
      std::fflush(stdout);
      for (const Tool& t : tools) {
        Sample s;
        if (!timed_run(t, options.cold, device, s)) return 1;
        if (s.exit_code != 0) {
          std::fprintf(stderr, "%s failed (exit %d)\n", t.name.c_str(), s.exit_code);
          return 1;
        }
      }
      Cell cell;
      cell.millions = millions;
      cell.cores = n;
      for (const Tool& t : tools) cell.series.push_back(Series{t.name, {}});
      for (int r = 0; r < options.runs; ++r) {
        for (std::size_t k = 0; k < tools.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(r)) % tools.size();
          Sample s;
          if (!timed_run(tools[i], options.cold, device, s)) return 1;
          cell.series[i].samples.push_back(s);
        }
        const double ours = cell.series[0].samples.back().wall_s;
        cell.floor_ratios.push_back(ours / cell.series[1].samples.back().wall_s);
        if (gdu) cell.gdu_ratios.push_back(cell.series[gdu_at].samples.back().wall_s / ours);
        if (fd) cell.fd_ratios.push_back(cell.series[fd_at].samples.back().wall_s / ours);
      }
      cell.load = load_average();
      print_table(cell.series, options.cold);
      const bool same = report_sizes(tools[0].out) == sizes_of(read_file(tools[1].out), false);
      if (!same) std::printf("  ours and the floor DISAGREE on the folders or their sizes\n");
      agree = agree && same;
      cells.push_back(std::move(cell));
    }
  }
  const auto ratio = [](const std::vector<double>& r) { return r.empty() ? 0.0 : median(r); };
  std::printf(
      "\nper core count and size, %s cache, medians of each round's ratio (machine: %zu "
      "processors usable):\n",
      options.cold ? "cold" : "hot", cpus.size());
  std::printf("  %7s %5s %8s %8s %12s %6s %10s %6s %10s %6s %8s  %s\n", "M files", "cores",
              "ours s", "floor s", "ours/floor", "<=1.10", "gdu/ours", ">=2.5", "fd/ours", ">=1.0",
              "peak MiB", "load after");
  bool all = agree;
  for (const Cell& c : cells) {
    const double f = ratio(c.floor_ratios), g = ratio(c.gdu_ratios), d = ratio(c.fd_ratios);
    const bool met_f = f <= 1.10, met_g = c.gdu_ratios.empty() || g >= 2.5,
               met_d = c.fd_ratios.empty() || d >= 1.0;
    all = all && met_f && met_g && met_d;
    std::printf("  %7g %5u %8.3f %8.3f %12.3f %6s %10.3f %6s %10.3f %6s %8.1f  %s\n", c.millions,
                c.cores, c.series[0].wall(), c.series[1].wall(), f, verdict(met_f), g,
                c.gdu_ratios.empty() ? "-" : verdict(met_g), d,
                c.fd_ratios.empty() ? "-" : verdict(met_d), c.series[0].peak_mib(), c.load.c_str());
  }
  std::printf("  every goal at every core count and size: %s\n", verdict(all));
  return agree ? 0 : 1;
}

// --sizes: the scan against the floor, in the same rounds (and an earlier
// build with --baseline-cli), per home folder size; the ratio per size is
// the median of each round's ratio, so that load that comes and goes
// weighs on both sides alike.
int run_sizes(const BenchOptions& options, const char* argv0) {
  Scratch scratch(options, "scan-sizes");
  const std::string floor = floor_path(argv0);
  struct Row {
    double millions = 0;
    CorpusStats stats;
    std::vector<Series> series;
    std::vector<double> ratios, earlier_ratios;
    std::vector<double> rows_ratios;  // the scan sending its rows / without them
    double rows_cpu = 0;
    std::string load;
  };
  std::vector<Row> table;
  bool agree = true;
  for (double millions : options.sizes) {
    Row row;
    row.millions = millions;
    CorpusOptions corpus = options.corpus;
    corpus.files = static_cast<std::uint64_t>(millions * 1e6);
    corpus.home = true;
    const std::string root = cached_corpus(corpus, options.cache, row.stats);
    if (root.empty()) return 1;
    const std::string tag = scratch.path() + "/" + std::to_string(corpus.files);
    std::vector<Tool> tools = {
        {"trovella-cli scan", {options.cli, "scan", root}, tag + "-ours.json"},
        {"floor (2 threads)", floor_argv(floor, root), tag + "-floor.txt"},
    };
    if (!options.baseline_cli.empty()) {
      tools.push_back({"earlier trovella-cli scan",
                       {options.baseline_cli, "scan", root},
                       tag + "-earlier.json"});
    }
    // The window's cost of sending each folder as it is measured.
    const std::size_t rows_at = tools.size();
    tools.push_back({"scan, page events, rows sent",
                     {self_path(argv0), kPageEventsMode, root},
                     tag + "-rows.json"});
    tools.push_back({"scan, page events, no rows",
                     {self_path(argv0), kPageEventsWithoutRowsMode, root},
                     tag + "-norows.json"});
    const std::string device = options.cold ? disk_of(root) : std::string();
    std::printf("\n%g M files: load average before: %s\n", millions, load_average().c_str());
    std::fflush(stdout);
    for (const Tool& t : tools) {
      Sample s;
      if (!timed_run(t, options.cold, device, s)) return 1;
      if (s.exit_code != 0) {
        std::fprintf(stderr, "%s failed (exit %d)\n", t.name.c_str(), s.exit_code);
        return 1;
      }
    }
    for (const Tool& t : tools) row.series.push_back(Series{t.name, {}});
    for (int r = 0; r < options.runs; ++r) {
      for (std::size_t k = 0; k < tools.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % tools.size();
        Sample s;
        if (!timed_run(tools[i], options.cold, device, s)) return 1;
        row.series[i].samples.push_back(s);
      }
      const double floor_s = row.series[1].samples.back().wall_s;
      row.ratios.push_back(row.series[0].samples.back().wall_s / floor_s);
      if (!options.baseline_cli.empty()) {
        row.earlier_ratios.push_back(row.series[2].samples.back().wall_s / floor_s);
      }
      row.rows_ratios.push_back(row.series[rows_at].samples.back().wall_s /
                                row.series[rows_at + 1].samples.back().wall_s);
    }
    row.rows_cpu = row.series[rows_at].cpu() / row.series[rows_at + 1].cpu();
    row.load = load_average();
    std::printf("%g M files (%llu files, %llu folders, %llu found); load average after: %s\n",
                millions, static_cast<unsigned long long>(row.stats.files),
                static_cast<unsigned long long>(row.stats.dirs),
                static_cast<unsigned long long>(row.stats.target_dirs), row.load.c_str());
    print_table(row.series, options.cold);
    if (!device.empty()) print_disk_reads(row.series, 0, 1, device);
    // The same folders and the same bytes from both, and from the maker.
    const auto ours = report_sizes(tools[0].out);
    const auto theirs = sizes_of(read_file(tools[1].out), false);
    std::uint64_t total = 0;
    for (const auto& [p, b] : ours) total += b;
    const bool same = ours == theirs && ours.size() == row.stats.target_dirs &&
                      total == row.stats.bytes_in_targets;
    std::printf("  agreement: ours %zu folders, floor %zu, maker %llu; bytes %s\n", ours.size(),
                theirs.size(), static_cast<unsigned long long>(row.stats.target_dirs),
                same ? "agree" : "DISAGREE");
    agree = agree && same;
    table.push_back(std::move(row));
  }

  std::printf("\nscan / floor, wall time (median of each round's ratio, min-max), %s cache:\n",
              options.cold ? "cold" : "hot");
  std::printf("  %8s %10s %10s %10s %18s %10s %8s  %s\n", "M files", "ours s", "floor s",
              "ours CPU", "ratio (min-max)", "peak MiB", "goal", "load after");
  for (const Row& row : table) {
    const double ratio = median(row.ratios);
    std::printf("  %8g %10.3f %10.3f %10.3f %7.3f (%.2f-%.2f) %10.1f %8s  %s\n", row.millions,
                row.series[0].wall(), row.series[1].wall(), row.series[0].cpu(), ratio,
                *std::min_element(row.ratios.begin(), row.ratios.end()),
                *std::max_element(row.ratios.begin(), row.ratios.end()), row.series[0].peak_mib(),
                ratio <= 1.10 ? "MET" : "MISSED", row.load.c_str());
    if (!row.earlier_ratios.empty()) {
      std::printf("  %8s earlier build / floor %.3f; ours / earlier %.3fx wall, %.3fx CPU\n", "",
                  median(row.earlier_ratios), ratio / median(row.earlier_ratios),
                  row.series[0].cpu() / row.series[2].cpu());
    }
  }
  std::printf(
      "\nthe rows sent while the scan runs (\"scan-dir\", as the window makes and queues"
      " them) / none sent:\n");
  for (const Row& row : table) {
    const double ratio = median(row.rows_ratios);
    std::printf("  %8g M files: wall %.3fx (%.3f-%.3f), CPU %.3fx   goal <= 1.02x   %s\n",
                row.millions, ratio,
                *std::min_element(row.rows_ratios.begin(), row.rows_ratios.end()),
                *std::max_element(row.rows_ratios.begin(), row.rows_ratios.end()), row.rows_cpu,
                verdict(ratio <= 1.02));
  }
  const Row& largest = table.back();
  std::printf(
      "  peak memory of the scan at %g M files: %.1f MiB (ru_maxrss)   goal < 64 MiB   %s\n",
      largest.millions, largest.series[0].peak_mib(), verdict(largest.series[0].peak_mib() < 64));
  return agree ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kDiscoverMode) return discover_child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == kPageEventsMode) return page_events_child(argv[2], true);
  if (argc == 3 && std::string(argv[1]) == kPageEventsWithoutRowsMode) {
    return page_events_child(argv[2], false);
  }

  start_spawner();
  BenchOptions options;
  if (!parse_options(argc, argv, "trovella-bench-scan", 5, options)) return 2;
  print_header("scan benchmark", options);
  if (options.cold && (geteuid() != 0 || !drop_caches())) {
    std::fprintf(stderr, "--cold drops the page cache, which needs root: run it as root\n");
    return 2;
  }
  if (!options.sizes.empty() && !options.cores.empty()) return run_cores(options, argv[0]);
  if (!options.sizes.empty()) return run_sizes(options, argv[0]);

  Scratch scratch(options, "scan");
  const std::string& dir = scratch.path();
  CorpusStats stats;
  std::string root = prepare_corpus(options, dir + "/corpus", stats);
  if (root.empty()) return 1;
  std::string empty = dir + "/empty";
  mkdir(empty.c_str(), 0755);

  auto names = trovella::engine::default_targets();
  std::string find_names;
  for (const auto& n : names) {
    find_names += (find_names.empty() ? "" : " -o ") + std::string("-name ") + shell_quote(n);
  }
  const std::string fd_regex = fd_pattern();
  const std::string find_cmd =
      "find " + shell_quote(root) + " -type d \\( " + find_names + " \\) -prune -print0";

  std::vector<Tool> tools = {
      {"trovella-cli scan (full scan)", {options.cli, "scan", root}, dir + "/ours.json"},
      {"gdu -n -p -c -a", {"gdu", "-n", "-p", "-c", "-a", root}, dir + "/gdu.txt"},
      {"find -prune | xargs du -sb",
       {"sh", "-c", find_cmd + " | xargs -0 -r du -sb"},
       dir + "/du.txt"},
      // The same walker measuring on two processes: a reference for two cores.
      {"find -prune | xargs -P2 du -sb",
       {"sh", "-c", find_cmd + " | xargs -0 -r -P 2 -n 16 du -sb"},
       dir + "/du2.txt"},
      {"discover_dirs (child process)",
       {self_path(argv[0]), kDiscoverMode, root},
       dir + "/discover.txt"},
      {"fdfind -s -H -I -t d --prune",
       {"fdfind", "-s", "-H", "-I", "-t", "d", "--prune", fd_regex, root},
       dir + "/fd.txt"},
      {"baseline: trovella-cli scan EMPTY", {options.cli, "scan", empty}, "/dev/null"},
      {"baseline: floor EMPTY", floor_argv(floor_path(argv[0]), empty), "/dev/null"},
      {"floor (2 threads, getdents64 + fstatat)", floor_argv(floor_path(argv[0]), root),
       dir + "/floor.txt"},
  };
  enum { kOurs, kGdu, kDu, kDu2, kDiscover, kFd, kBaseline, kFloorBaseline, kFloor, kEarlier };
  // An earlier build, in the same rounds: what a change costs.
  if (!options.baseline_cli.empty()) {
    tools.push_back({"earlier trovella-cli scan (--baseline-cli)",
                     {options.baseline_cli, "scan", root},
                     dir + "/earlier.json"});
  }

  std::printf(options.cold
                  ? "checking each tool once (cold: the cache is dropped before every run) ...\n"
                  : "warming up (one untimed run of each) ...\n");
  std::fflush(stdout);
  for (const auto& t : tools) {
    Sample s = run_child(t.argv, t.out);
    if (s.exit_code != 0) {
      std::fprintf(stderr, "%s failed (exit %d)\n", t.name.c_str(), s.exit_code);
      return 1;
    }
  }
  std::vector<Series> rows;
  for (const auto& t : tools) rows.push_back(Series{t.name, {}});
  const std::string device = options.cold ? disk_of(root) : std::string();
  std::vector<double> floor_ratios;
  for (int r = 0; r < options.runs; ++r) {
    for (std::size_t k = 0; k < tools.size(); ++k) {
      std::size_t i = (k + static_cast<std::size_t>(r)) % tools.size();
      Sample s;
      if (!timed_run(tools[i], options.cold, device, s)) return 1;
      rows[i].samples.push_back(s);
    }
    floor_ratios.push_back(rows[kOurs].samples.back().wall_s / rows[kFloor].samples.back().wall_s);
  }
  std::printf("\ncorpus %s; load average after the runs: %s\n", root.c_str(),
              load_average().c_str());
  print_table(rows, options.cold);
  if (!device.empty()) print_disk_reads(rows, kOurs, kFloor, device, kBaseline, kFloorBaseline);

  // Ratios against the goals.
  const Series& ours = rows[kOurs];
  const Series& disc = rows[kDiscover];
  double vs_gdu = rows[kGdu].wall() / ours.wall();
  double vs_du = rows[kDu].wall() / ours.wall();
  double vs_fd = disc.wall() / rows[kFd].wall();
  double above = ours.peak_mib() - rows[kBaseline].peak_mib();
  double measure_wall = ours.wall() - disc.wall();
  double measure_cpu = ours.cpu() - disc.cpu();
  // The goals: warm, against the tools as they are; cold, where every tool
  // waits for the disk, against gdu and the two-process walker.
  const double gdu_goal = options.cold ? 2.5 : 2.2;
  const double fd_goal = options.cold ? 1.0 : 0.7;
  double vs_du2 = rows[kDu2].wall() / ours.wall();
  std::printf("\nratios (medians):\n");
  std::printf("  full scan: gdu time / ours          = %5.2fx   goal >= %.1fx   %s\n", vs_gdu,
              gdu_goal, verdict(vs_gdu >= gdu_goal));
  std::printf("  full scan: find+du time / ours      = %5.2fx   (for scale)\n", vs_du);
  if (options.cold) {
    std::printf("  full scan: find+du on 2 / ours      = %5.2fx   goal >= 1.33x   %s\n", vs_du2,
                verdict(vs_du2 >= 1.0 / 0.75));
  } else {
    std::printf("  full scan: find+du on 2 / ours      = %5.2fx   (for scale)\n", vs_du2);
  }
  const double vs_floor = median(floor_ratios);
  std::printf("  full scan: ours / floor (per round)  = %5.2fx   goal <= 1.10x   %s\n", vs_floor,
              verdict(vs_floor <= 1.10));
  std::printf("  discovery: ours / fd time           = %5.2fx   goal <= %.1fx   %s\n", vs_fd,
              fd_goal, verdict(vs_fd <= fd_goal));
  std::printf(
      "  peak memory above baseline          = %5.1f MiB (baseline %.1f MiB) goal < 64 MiB "
      "at 1,000,000 files   %s\n",
      above, rows[kBaseline].peak_mib(), verdict(above < 64));
  std::printf("  peak memory: gdu / ours             = %5.1fx\n",
              rows[kGdu].peak_mib() / ours.peak_mib());
  std::printf("  measuring stage (full - discovery): %.3f s wall, %.3f s CPU = %.2f cores busy\n",
              measure_wall, measure_cpu, measure_wall > 0 ? measure_cpu / measure_wall : 0);
  if (rows.size() > kEarlier) {
    const Series& earlier = rows[kEarlier];
    std::printf("  full scan: ours / earlier build      = %5.3fx wall, %5.3fx CPU\n",
                ours.wall() / earlier.wall(), ours.cpu() / earlier.cpu());
  }

  // Do the tools agree? The same set of directories from all four, and each
  // size equal to du -sb's minus what du counts and we do not: the lengths of
  // the directories and links themselves (an oracle that is not our code).
  std::printf("\nagreement:\n");
  nlohmann::json report = nlohmann::json::parse(read_file(tools[kOurs].out), nullptr, false);
  std::map<std::string, std::uint64_t> our_sizes;
  std::uint64_t our_total = 0;
  if (!report.is_discarded()) {
    for (const auto& d : report["dirs"]) our_sizes[d["path"].get<std::string>()] = d["bytes"];
    our_total = report["total_bytes"];
  }
  std::set<std::string> our_set;
  for (const auto& [p, b] : our_sizes) our_set.insert(p);
  auto disc_set = lines_of(read_file(tools[kDiscover].out));
  auto fd_set = lines_of(read_file(tools[kFd].out));
  auto du_sizes = sizes_of(read_file(tools[kDu].out), false);
  std::set<std::string> du_set;
  for (const auto& [p, b] : du_sizes) du_set.insert(p);
  int code = 0;
  auto non_file = sizes_of(
      capture(find_cmd + " | xargs -0 -r sh -c 'find \"$@\" ! -type f -printf \"%H\\t%s\\n\"' sh",
              code),
      true);
  const auto floor_sizes = sizes_of(read_file(tools[kFloor].out), false);
  const bool same_sets = our_set == disc_set && our_set == fd_set && our_set == du_set;
  std::printf("  found directories: ours %zu, discover_dirs %zu, fd %zu, find %zu -> %s\n",
              our_set.size(), disc_set.size(), fd_set.size(), du_set.size(),
              same_sets ? "same sets" : "SETS DIFFER");
  std::printf("  floor: %zu directories, sizes %s ours\n", floor_sizes.size(),
              floor_sizes == our_sizes ? "equal to" : "DIFFERENT FROM");
  std::uint64_t du_total = 0, non_file_total = 0, mismatches = 0;
  for (const auto& [p, b] : du_sizes) {
    du_total += b;
    std::uint64_t extra = non_file.count(p) ? non_file[p] : 0;
    non_file_total += extra;
    auto it = our_sizes.find(p);
    if (it == our_sizes.end() || it->second + extra != b) {
      if (++mismatches <= 5) {
        std::printf("    differs: %s ours %llu, du -sb %llu, dirs+links %llu\n", p.c_str(),
                    it == our_sizes.end() ? 0ULL : static_cast<unsigned long long>(it->second),
                    static_cast<unsigned long long>(b), static_cast<unsigned long long>(extra));
      }
    }
  }
  std::printf(
      "  bytes: ours %llu; du -sb sum %llu, minus directories' and links' own lengths "
      "%llu = %llu -> %s (%llu directories differ)\n",
      static_cast<unsigned long long>(our_total), static_cast<unsigned long long>(du_total),
      static_cast<unsigned long long>(non_file_total),
      static_cast<unsigned long long>(du_total - non_file_total),
      our_total == du_total - non_file_total && mismatches == 0 ? "agree" : "DISAGREE",
      static_cast<unsigned long long>(mismatches));
  // Figures of a run whose answers disagree are no figures: say so by status.
  bool agree = same_sets && floor_sizes == our_sizes && our_total == du_total - non_file_total &&
               mismatches == 0;
  if (options.root.empty()) {
    std::printf("  corpus maker's own count: %llu directories, %llu bytes below them -> %s\n",
                static_cast<unsigned long long>(stats.target_dirs),
                static_cast<unsigned long long>(stats.bytes_in_targets),
                stats.target_dirs == our_set.size() && stats.bytes_in_targets == our_total
                    ? "agree"
                    : "DISAGREE");
    agree = agree && stats.target_dirs == our_set.size() && stats.bytes_in_targets == our_total;
  }
  return agree ? 0 : 1;
}
