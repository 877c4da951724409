// Timing of child processes for the benchmarks: wall time, CPU time and peak
// memory of each run, and how busy the rest of the machine was meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trovella::bench {

struct Sample {
  double wall_s = 0;           // monotonic clock, fork to reaped
  double cpu_s = 0;            // user + system of the child and its reaped children
  std::uint64_t peak_kib = 0;  // largest resident set of the child or of any of its children
  double others_cores = 0;     // CPU used by everything else on the machine, in cores
  int exit_code = 0;           // -1 when the child was killed by a signal
  // What the block device served meanwhile (see disk_reads), when asked.
  std::uint64_t read_requests = 0;
  std::uint64_t read_bytes = 0;
};

// Reads a block device has completed so far, from /proc/diskstats: they
// count what came from the disk itself, which the host's own cache cannot
// blur the way it blurs wall time (the figures are the whole device's, so
// anything else reading it meanwhile counts too).
struct DiskReads {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};
// The device holding `path` as "MAJOR:MINOR"; empty when /proc/diskstats
// does not list it (a network or layered file system).
[[nodiscard]] std::string disk_of(const std::string& path);
[[nodiscard]] DiskReads disk_reads(const std::string& device);

// Runs `argv` (looked up in PATH) with standard output sent to `out_path`
// (created or truncated; "/dev/null" to drop it) and standard error
// inherited, and waits for it. Peak memory comes from wait4's rusage; it is
// the child's own as long as start_spawner() ran (otherwise it is at least
// this process's own size at the time).
[[nodiscard]] Sample run_child(const std::vector<std::string>& argv, const std::string& out_path);

// Forks the process that starts every later child. Call first thing in
// main, while this process is small: see run_child.
void start_spawner();

// Same figures for one process run several times in a row (for argument
// lists too long for one command line): times add up, peak is the largest.
[[nodiscard]] Sample run_children(const std::vector<std::vector<std::string>>& argvs,
                                  const std::string& out_path);

// The argument lists of `head` + `items`, split so that none exceeds what
// one exec can take comfortably.
[[nodiscard]] std::vector<std::vector<std::string>> split_command(
    const std::vector<std::string>& head, const std::vector<std::string>& items);

[[nodiscard]] std::string shell_quote(const std::string& s);
[[nodiscard]] double median(std::vector<double> values);

// One row per tool: its samples, and the figures printed from them.
struct Series {
  std::string name;
  std::vector<Sample> samples;
  [[nodiscard]] double wall() const;
  [[nodiscard]] double cpu() const;
  [[nodiscard]] double peak_mib() const;  // median of the peaks
  [[nodiscard]] double others() const;
  [[nodiscard]] bool all_ok() const;
  [[nodiscard]] double read_requests() const;  // medians of the samples' disk reads
  [[nodiscard]] double read_mib() const;
};

// Prints the table of `rows`: median wall (min-max), median CPU, CPU/wall,
// median peak memory, and the median load of other processes.
void print_table(const std::vector<Series>& rows, bool cold = false);

// /proc/loadavg's first three figures.
[[nodiscard]] std::string load_average();

// Runs a shell command, untimed, and returns its standard output.
[[nodiscard]] std::string capture(const std::string& command, int& exit_code);

}  // namespace trovella::bench
