/*
 * Runs commands as child processes, measures their time, memory and the load beside them, and
 * reduces repeated runs to medians for a table. start_spawner forks a small helper process, to be
 * done before the caller holds much data. From then on run_child sends each command over a pipe,
 * the helper forks, executes and waits for it, and the measurements come back over a second pipe.
 * Without a helper the same work is done directly from the calling process. The rest splits long
 * argument lists, quotes for the shell and reads disk and load figures from /proc.
 */
#include "bench/measure.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace trovella::bench {

namespace {

// Busy CPU seconds of the whole machine so far, from /proc/stat.
double machine_busy_s() {
  // Idle and iowait are read only to reach the fields after them and stay out of the sum. With 100
  // ticks a second, 250 busy ticks give 2.5 s.
  std::ifstream in("/proc/stat");
  std::string cpu;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(user + nice + system + irq + softirq + steal) / tick;
}

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

namespace {

// Runs one child from this process and measures it.
Sample run_direct(const std::vector<std::string>& argv, const std::string& out_path) {
  // These pointers refer to argv's own strings, so argv must outlive the exec; the closing null is
  // what execvp requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Output still buffered would otherwise be copied into the child along with the rest of memory.
  std::fflush(nullptr);
  double busy0 = machine_busy_s();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // Close-on-exec removes this descriptor at exec, while the copy dup2 makes on standard output
    // stays open.
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // 126 means the output could not be set up and 127 that the program could not be started, as
    // shells report it.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    execvp(args[0], args.data());
    std::perror(args[0]);
    _exit(127);
  }
  Sample s;
  if (pid < 0) {
    s.exit_code = -1;
    return s;
  }
  int status = 0;
  rusage ru{};
  // wait4 rather than waitpid, since it returns the resource usage of this one child. A signal
  // only restarts the wait.
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  auto t1 = std::chrono::steady_clock::now();
  double busy1 = machine_busy_s();
  s.wall_s = std::chrono::duration<double>(t1 - t0).count();
  s.cpu_s = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  s.peak_kib = static_cast<std::uint64_t>(ru.ru_maxrss);
  // If the machine was busy for 3 s during a 2 s run and the child used 2 s, others kept (3 - 2) /
  // 2 = 0.5 cores busy. The tick counters are coarse and may give less than zero, hence the lower
  // bound.
  s.others_cores = s.wall_s > 0 ? std::max(0.0, (busy1 - busy0 - s.cpu_s) / s.wall_s) : 0;
  // -1 stands for a child ended by a signal, as it does above for a failed fork.
  s.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

// A child's peak memory as wait4 reports it includes the memory of the
// process it was forked from (Linux keeps the old image's high-water mark at
// exec). So children are started by a small process forked before the
// benchmark holds any data, and the floor is the same for every tool.
struct Spawner {
  // The benchmark's ends of the two pipes; -1 means there is no helper and children are run
  // directly.
  int to = -1;
  int from = -1;
};
Spawner g_spawner;

// A pipe may accept only part of the data, so this goes on until all of it is written. False means
// the request or reply is incomplete.
bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    // Zero is the end of the stream: the other side has closed its end. This is how the helper
    // learns that the benchmark is gone.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Sends a count, then a length and the bytes for each string, in the machine's own layout, since
// both ends are the same program. {"rm", "-rf"} takes 8 + 8 + 2 + 8 + 3 = 29 bytes. read_strings
// must follow the same order.
bool write_strings(int fd, const std::vector<std::string>& v) {
  std::uint64_t count = v.size();
  if (!write_all(fd, &count, sizeof count)) return false;
  for (const auto& s : v) {
    std::uint64_t len = s.size();
    if (!write_all(fd, &len, sizeof len) || !write_all(fd, s.data(), s.size())) return false;
  }
  return true;
}

bool read_strings(int fd, std::vector<std::string>& v) {
  std::uint64_t count = 0;
  if (!read_all(fd, &count, sizeof count)) return false;
  // Replaces what an earlier request left, so the helper can reuse one vector.
  v.assign(count, {});
  for (auto& s : v) {
    std::uint64_t len = 0;
    if (!read_all(fd, &len, sizeof len)) return false;
    s.resize(len);
    if (!read_all(fd, s.data(), len)) return false;
  }
  return true;
}

}  // namespace

// Call once, early. If a pipe or the fork fails, g_spawner stays unset and run_child falls back to
// direct runs.
void start_spawner() {
  int down[2], up[2];
  // Close-on-exec keeps the pipe ends out of the measured programs. One that outlived the
  // benchmark with the write end open would keep the helper from seeing the end of the stream.
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    // The helper must drop its own copy of the write end, or its read would never come to an end.
    close(down[1]);
    close(up[0]);
    std::vector<std::string> request;
    // A request holds at least a program and, as its last string, the output path.
    while (read_strings(down[0], request) && request.size() >= 2) {
      std::string out = request.back();
      request.pop_back();
      Sample s = run_direct(request, out);
      // The sample crosses the pipe as raw bytes, so Sample must stay trivially copyable: no
      // strings or vectors in it.
      if (!write_all(up[1], &s, sizeof s)) break;
    }
    // Leaves without running the exit handlers inherited from the benchmark.
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  g_spawner = Spawner{down[1], up[0]};
}

// One request is answered by one reply, so calls must not overlap. A broken pipe shows as exit
// code -1.
Sample run_child(const std::vector<std::string>& argv, const std::string& out_path) {
  if (g_spawner.to < 0) return run_direct(argv, out_path);
  std::vector<std::string> request = argv;
  request.push_back(out_path);
  Sample s;
  std::fflush(nullptr);
  if (!write_strings(g_spawner.to, request) || !read_all(g_spawner.from, &s, sizeof s)) {
    s.exit_code = -1;
  }
  return s;
}

// Treats several commands as one run: times add up, the peak is the largest single one, and the
// last non-zero exit code wins. Each child truncates out_path, so it ends up with the last
// command's output only.
Sample run_children(const std::vector<std::vector<std::string>>& argvs,
                    const std::string& out_path) {
  Sample total;
  double others_weighted = 0;
  for (const auto& argv : argvs) {
    Sample s = run_child(argv, out_path);
    total.wall_s += s.wall_s;
    total.cpu_s += s.cpu_s;
    total.peak_kib = std::max(total.peak_kib, s.peak_kib);
    // Weighted by duration: one busy core during 1 s and none during the next 3 s give 0.25, not
    // 0.5.
    others_weighted += s.others_cores * s.wall_s;
    if (s.exit_code != 0) total.exit_code = s.exit_code;
  }
  total.others_cores = total.wall_s > 0 ? others_weighted / total.wall_s : 0;
  return total;
}

std::vector<std::vector<std::string>> split_command(const std::vector<std::string>& head,
                                                    const std::vector<std::string>& items) {
  // Well below Linux's limit for arguments plus environment (a quarter of
  // the stack limit, 2 MiB by default).
  constexpr std::size_t kMaxBytes = 1 << 20;
  std::vector<std::vector<std::string>> out;
  // Starting out full makes the first item open a command. With no items the result is empty, so
  // head is never run without arguments.
  std::size_t bytes = kMaxBytes;
  for (const auto& item : items) {
    // The extra byte is each argument's closing NUL. An item too long for the limit still gets a
    // command of its own.
    if (bytes + item.size() + 1 > kMaxBytes) {
      out.push_back(head);
      bytes = 0;
      for (const auto& h : head) bytes += h.size() + 1;
    }
    out.back().push_back(item);
    bytes += item.size() + 1;
  }
  return out;
}

// Inside single quotes only the quote itself is special, so it closes the string, adds an escaped
// quote and opens it again: a'b becomes 'a'\''b'. An empty string becomes ''.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Taken by value because it is sorted here. {5, 1, 3} gives 3, {1, 2, 4, 9} gives (2 + 4) / 2 = 3,
// and no values give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {
template <typename F>
std::vector<double> field(const std::vector<Sample>& samples, F f) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(f(s));
  return v;
}
}  // namespace

double Series::wall() const {
  return median(field(samples, [](const Sample& s) { return s.wall_s; }));
}
double Series::cpu() const {
  return median(field(samples, [](const Sample& s) { return s.cpu_s; }));
}
double Series::peak_mib() const {
  return median(
      field(samples, [](const Sample& s) { return static_cast<double>(s.peak_kib) / 1024; }));
}
double Series::others() const {
  return median(field(samples, [](const Sample& s) { return s.others_cores; }));
}
double Series::read_requests() const {
  return median(
      field(samples, [](const Sample& s) { return static_cast<double>(s.read_requests); }));
}
double Series::read_mib() const {
  return median(field(samples, [](const Sample& s) {
    return static_cast<double>(s.read_bytes) / (1024.0 * 1024.0);
  }));
}
// Also true for a series without samples.
bool Series::all_ok() const {
  return std::all_of(samples.begin(), samples.end(),
                     [](const Sample& s) { return s.exit_code == 0; });
}

void print_table(const std::vector<Series>& rows, bool cold) {
  std::printf("%-34s %22s %9s %9s %10s %8s\n", "tool", "wall s: median (min-max)", "CPU s",
              "CPU/wall", "peak MiB", "others");
  for (const auto& r : rows) {
    auto walls = field(r.samples, [](const Sample& s) { return s.wall_s; });
    double lo = walls.empty() ? 0 : *std::min_element(walls.begin(), walls.end());
    double hi = walls.empty() ? 0 : *std::max_element(walls.begin(), walls.end());
    char range[64];
    std::snprintf(range, sizeof range, "%.3f (%.3f-%.3f)", r.wall(), lo, hi);
    // The ratio is taken between the two medians, not per run; above 1 it means more than one core
    // was at work.
    std::printf("%-34s %22s %9.3f %9.2f %10.1f %8.2f%s\n", r.name.c_str(), range, r.cpu(),
                r.wall() > 0 ? r.cpu() / r.wall() : 0, r.peak_mib(), r.others(),
                r.all_ok() ? "" : "  (non-zero exit!)");
  }
  // The run count is read from the first row and stands for all of them, so the rows should have
  // equally many samples.
  std::printf("(%zu runs each, %s cache; \"others\" = cores busy with other processes meanwhile)\n",
              rows.empty() ? std::size_t{0} : rows.front().samples.size(),
              cold ? "cold (dropped before every run)" : "hot");
}

// Gives "MAJOR:MINOR" only if the kernel keeps disk counters for that number. The result is empty
// when stat fails or the filesystem has no block device of its own, such as tmpfs.
std::string disk_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  const std::string device =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream in("/proc/diskstats");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string maj, min;
    fields >> maj >> min;
    if (maj + ":" + min == device) return device;
  }
  return {};
}

// The counters are running totals, so the reads of one run are the difference between two calls. A
// device that is not listed gives an empty result.
DiskReads disk_reads(const std::string& device) {
  // MAJOR MINOR NAME reads-completed reads-merged sectors-read ...; sectors
  // are 512 bytes whatever the device's own.
  std::ifstream in("/proc/diskstats");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string maj, min, name;
    std::uint64_t reads = 0, merged = 0, sectors = 0;
    fields >> maj >> min >> name >> reads >> merged >> sectors;
    if (maj + ":" + min == device) return DiskReads{reads, sectors * 512};
  }
  return {};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Takes the command's standard output only. It is read to the end before pclose, so a long output
// cannot leave the command stuck on a full pipe.
std::string capture(const std::string& command, int& exit_code) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    exit_code = -1;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // This is the shell's exit code, so a command that does not exist gives 127 and not -1.
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace trovella::bench
