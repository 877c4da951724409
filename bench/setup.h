// What the benchmark programs share: their command line, the corpus they
// make or reuse, and the clean-up of what they made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/corpus.h"

namespace trovella::bench {

struct BenchOptions {
  CorpusOptions corpus;
  int runs = 5;
  std::string root;  // an existing corpus to use (never removed); empty: make one
  std::string work = "/tmp/trovella-bench";
  std::string cli;           // trovella-cli to run
  std::string baseline_cli;  // an earlier trovella-cli to compare with (scan only)
  bool keep = false;
  bool cold = false;  // drop the page cache before every timed run (root only)
  // Scan only: the scan against the floor alone on home folders of these
  // many million files, kept in `cache` between runs.
  std::vector<double> sizes;
  std::string cache = "/var/tmp/trovella-bench";
  // Scan only: with --sizes, every tool pinned to this many processors in
  // turn (taskset), the floor with as many threads; 0 stands for all the
  // processors the benchmark may use.
  std::vector<unsigned> cores;
};

// Writes dirty pages back and drops the page cache, dentries and inodes, so
// that the next run reads everything from the disk. False when not allowed.
[[nodiscard]] bool drop_caches();

// Parses the common flags; prints usage and returns false on a bad one.
// `program` and `default_runs` are for the usage text and defaults.
[[nodiscard]] bool parse_options(int argc, char** argv, const char* program, int default_runs,
                                 BenchOptions& options);

// A scratch directory below options.work for this run (unique per process),
// created on construction and removed with everything in it on destruction
// unless --keep was given.
class Scratch final {
 public:
  explicit Scratch(const BenchOptions& options, const std::string& label);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool keep_;
};

// The corpus to measure: options.root if given, otherwise a new one made at
// `where` (and its figures printed). Returns the empty string on failure.
[[nodiscard]] std::string prepare_corpus(const BenchOptions& options, const std::string& where,
                                         CorpusStats& stats);

// A corpus kept in `cache` for later runs, since millions of files take
// minutes to make: CACHE/<home|corpus>-<files>-seed-<S>/tree, with its
// figures in .../stats once it is complete. Made the first time (an
// incomplete one left by an interrupted run is made again), reused after.
// Returns the tree's path, or the empty string on failure.
[[nodiscard]] std::string cached_corpus(const CorpusOptions& corpus, const std::string& cache,
                                        CorpusStats& stats);

// Removes a tree made by the benchmarks; prints a warning when it cannot.
void remove_all(const std::string& path);

// Found directories below `root` with the built-in names, by the engine's own
// discovery, in discovery order (in-process, untimed).
[[nodiscard]] std::vector<std::string> discover(const std::string& root);

// The one place where a benchmark's header line goes: date, machine load.
void print_header(const char* title, const BenchOptions& options);

[[nodiscard]] std::string mib(std::uint64_t bytes);

// The whole content of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::string& path);

}  // namespace trovella::bench
