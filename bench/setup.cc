/*
 * Reads the command line the benchmarks share, then makes, reuses and removes the file trees they
 * measure. parse_options fills a BenchOptions, which prepare_corpus and Scratch take to decide
 * where to work and what to leave behind. cached_corpus sits on top of prepare_corpus and keeps a
 * finished tree for later runs, with a stats file as the sign that the tree is complete. Clean-up
 * and discovery go through the engine in-process, with an emitter that discards its events.
 */
#include "bench/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "bench/measure.h"
#include "engine/discovery.h"
#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/scan.h"

namespace trovella::bench {

namespace {

// Lets the benchmarks call engine functions that require an emitter without printing progress.
// Returning true reports each event as delivered.
class NullEmitter final : public engine::EventEmitter {
 public:
  bool emit(std::string_view, const engine::ProgressEvent&) override { return true; }
};

void usage(const char* program, int default_runs) {
  std::fprintf(stderr,
               "usage: %s [--files N | --million] [--seed S] [--runs R] [--root DIR]\n"
               "          [--work DIR] [--keep] [--cli PATH]\n"
               "  --files N   corpus of about N regular files (default 300000)\n"
               "  --million   corpus of about 1,000,000 files\n"
               "  --seed S    corpus seed (default 1)\n"
               "  --runs R    timed runs per tool, median reported (default %d)\n"
               "  --root DIR  use this existing corpus instead of making one (left in place)\n"
               "  --work DIR  scratch space, outside the repository (default /tmp/trovella-bench)\n"
               "  --keep      leave what this run made in place\n"
               "  --cold      drop the page cache before every timed run (needs root)\n"
               "  --cli PATH  trovella-cli to measure (default: the one built beside this)\n"
               "  --baseline-cli PATH  an earlier trovella-cli, timed in the same rounds (scan)\n"
               "  --sizes M[,M...]  scan only: the scan against the floor on home folders of\n"
               "              M million files each (for example 0.3,1,5)\n"
               "  --cache DIR  where --sizes keeps its corpora between runs\n"
               "              (default /var/tmp/trovella-bench)\n"
               "  --cores C[,C...]  with --sizes: every tool on C processors (taskset), the\n"
               "              floor on as many threads, gdu and fd beside; N: all of them\n",
               program, default_runs);
}

// Creates every missing parent in turn, like mkdir -p: for "/tmp/a" it tries "/tmp" at pos 4 and
// "/tmp/a" at pos 6. Starting at 1 keeps a leading slash from producing an empty path. A part that
// already exists is accepted. After a false return the callers print errno, so nothing that may
// change it belongs in between.
bool make_dirs(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void print_stats(const CorpusStats& stats, double seconds) {
  std::printf(
      "corpus: %llu files, %llu directories, %llu links, %llu projects (%llu git repositories), "
      "%s logical "
      "(%s written, rest sparse); %llu directories to find holding %llu files; made in %.1f s\n",
      static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.dirs),
      static_cast<unsigned long long>(stats.links), static_cast<unsigned long long>(stats.projects),
      static_cast<unsigned long long>(stats.repositories), mib(stats.bytes).c_str(),
      mib(stats.written_bytes).c_str(), static_cast<unsigned long long>(stats.target_dirs),
      static_cast<unsigned long long>(stats.files_in_targets), seconds);
}

}  // namespace

bool parse_options(int argc, char** argv, const char* program, int default_runs,
                   BenchOptions& options) {
  // Overwrites the default held in BenchOptions, so each program's own default applies unless
  // --runs follows.
  options.runs = default_runs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the flag's value and moves i past it. When the flag is the last
    // argument this returns false, the && fails, and the chain falls through to the usage branch,
    // so a missing value is handled like an unknown flag.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--files" && value(v)) {
      options.corpus.files = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--million") {
      options.corpus.files = 1'000'000;
    } else if (a == "--seed" && value(v)) {
      options.corpus.seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--runs" && value(v)) {
      // At least one run is kept: "0", a negative number or text that is no number all give 1.
      options.runs = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--root" && value(v)) {
      options.root = v;
    } else if (a == "--work" && value(v)) {
      options.work = v;
    } else if (a == "--cli" && value(v)) {
      options.cli = v;
    } else if (a == "--baseline-cli" && value(v)) {
      options.baseline_cli = v;
    } else if (a == "--sizes" && value(v)) {
      std::istringstream list(v);
      std::string one;
      while (std::getline(list, one, ',')) {
        const double m = std::strtod(one.c_str(), nullptr);
        // Entries that are not positive numbers are dropped without an error: "0.3,x,5" gives 0.3
        // and 5.
        if (m > 0) options.sizes.push_back(m);
      }
    } else if (a == "--cores" && value(v)) {
      std::istringstream list(v);
      std::string one;
      while (std::getline(list, one, ',')) {
        // "N" is stored as 0, the value that stands for all processors: "4,N" gives 4 and 0.
        options.cores.push_back(one == "N" ? 0u : static_cast<unsigned>(std::atoi(one.c_str())));
      }
    } else if (a == "--cache" && value(v)) {
      options.cache = v;
    } else if (a == "--cold") {
      options.cold = true;
    } else if (a == "--keep") {
      options.keep = true;
    } else {
      usage(program, default_runs);
      return false;
    }
  }
  if (options.cli.empty()) {
    // Built into the same tree: <build>/bench/<this> and <build>/cli/trovella-cli.
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. Two cuts
    // at the last slash then lead from the program to the build directory: /b/bench/x becomes
    // /b/bench, then /b, giving /b/cli/trovella-cli.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    options.cli = dir.substr(0, dir.rfind('/')) + "/cli/trovella-cli";
  }
  // Applies to a path given with --cli as well as to the derived one.
  if (access(options.cli.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "trovella-cli not found at %s (use --cli)\n", options.cli.c_str());
    return false;
  }
  return true;
}

// The process id keeps simultaneous runs with the same label apart. Failure ends the process, so
// code holding a Scratch can rely on its directory having been created.
Scratch::Scratch(const BenchOptions& options, const std::string& label) : keep_(options.keep) {
  path_ = options.work + "/" + label + "-" + std::to_string(getpid());
  if (!make_dirs(path_)) {
    std::fprintf(stderr, "cannot create %s: %s\n", path_.c_str(), std::strerror(errno));
    std::exit(1);
  }
}

Scratch::~Scratch() {
  if (keep_) {
    std::printf("kept %s\n", path_.c_str());
    return;
  }
  // Only this run's own directory goes; options.work above it stays for other runs.
  remove_all(path_);
}

std::string prepare_corpus(const BenchOptions& options, const std::string& where,
                           CorpusStats& stats) {
  // A given corpus is returned as it is, and stats is left untouched because nothing was counted.
  if (!options.root.empty()) {
    if (!platform::is_directory(options.root)) {
      std::fprintf(stderr, "no directory at %s\n", options.root.c_str());
      return {};
    }
    std::printf("corpus: %s (given)\n", options.root.c_str());
    return options.root;
  }
  std::printf("making corpus at %s: about %llu files, seed %llu ...\n", where.c_str(),
              static_cast<unsigned long long>(options.corpus.files),
              static_cast<unsigned long long>(options.corpus.seed));
  // Pushes the message out before the long wait, which matters when standard output is a buffered
  // pipe.
  std::fflush(stdout);
  auto t0 = std::chrono::steady_clock::now();
  std::string error;
  if (!make_corpus(where, options.corpus, stats, error)) {
    std::fprintf(stderr, "corpus failed: %s\n", error.c_str());
    return {};
  }
  // Writes the new files to disk now, so that this work does not overlap the measurements that
  // follow. It is part of the reported making time.
  sync();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  print_stats(stats, s);
  return where;
}

std::string cached_corpus(const CorpusOptions& corpus, const std::string& cache,
                          CorpusStats& stats) {
  // Kind, file count and seed alone identify a kept corpus, for example "corpus-300000-seed-1". An
  // option that changes the tree but not this name would find the old tree again.
  const std::string base = cache + "/" + (corpus.home ? "home-" : "corpus-") +
                           std::to_string(corpus.files) + "-seed-" + std::to_string(corpus.seed);
  const std::string tree = base + "/tree", stats_path = base + "/stats";
  {
    std::ifstream in(stats_path);
    // The fields must be read in the order they are written below. A missing or short file fails
    // the extraction and leads to a rebuild, so adding a field also makes older kept corpora be
    // made again.
    if (in >> stats.files >> stats.dirs >> stats.links >> stats.bytes >> stats.written_bytes >>
        stats.projects >> stats.target_dirs >> stats.files_in_targets >> stats.bytes_in_targets >>
        stats.repositories) {
      std::printf("corpus: %s (kept from an earlier run)\n", tree.c_str());
      print_stats(stats, 0);
      return tree;
    }
  }
  remove_all(base);
  if (!make_dirs(base)) {
    std::fprintf(stderr, "cannot create %s: %s\n", base.c_str(), std::strerror(errno));
    return {};
  }
  // A fresh BenchOptions has an empty root, which makes prepare_corpus build a tree rather than
  // return an existing one.
  BenchOptions options;
  options.corpus = corpus;
  if (prepare_corpus(options, tree, stats).empty()) return {};
  // The figures are written under another name and renamed last, so an interrupted run leaves no
  // stats file that could pass a partial tree off as complete.
  std::ofstream out(stats_path + ".new");
  out << stats.files << ' ' << stats.dirs << ' ' << stats.links << ' ' << stats.bytes << ' '
      << stats.written_bytes << ' ' << stats.projects << ' ' << stats.target_dirs << ' '
      << stats.files_in_targets << ' ' << stats.bytes_in_targets << ' ' << stats.repositories
      << '\n';
  // Closing before the check brings out write errors that were still hidden in the stream's
  // buffer.
  out.close();
  if (!out || std::rename((stats_path + ".new").c_str(), stats_path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", stats_path.c_str());
    return {};
  }
  return tree;
}

// A missing file and an empty one both give an empty string; callers cannot tell them apart here.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool drop_caches() {
  // The kernel drops only clean pages, so dirty ones have to be written back first.
  sync();
  std::FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w");
  if (!f) return false;
  const bool ok = std::fputs("3\n", f) >= 0;
  // The text may leave the buffer only at fclose, so a refused write can show up there. Calling
  // fclose first in the condition closes the file even when fputs failed.
  return std::fclose(f) == 0 && ok;
}

void remove_all(const std::string& path) {
  const engine::DeleteReport report = engine::run_delete(std::make_shared<NullEmitter>(), {path});
  // A failure is worth a warning only if the path is still there; cached_corpus calls this for
  // directories that may not exist yet. Only the first failure is printed.
  if (!report.failed.empty() && access(path.c_str(), F_OK) == 0) {
    std::fprintf(stderr, "warning: could not remove %s: %s\n", path.c_str(),
                 report.failed[0].error.c_str());
  }
}

std::vector<std::string> discover(const std::string& root) {
  NullEmitter emitter;
  std::vector<platform::PathString> found;
  std::uint64_t visited = 0;
  // The call needs a visit counter, but its count is not used here.
  engine::discover_dirs(emitter, root, engine::default_targets(), found, visited);
  return {found.begin(), found.end()};
}

void print_header(const char* title, const BenchOptions& options) {
  std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::printf("== %s ==  %s, %u logical CPUs, load average %s, %d timed runs per tool\n", title,
              when, std::thread::hardware_concurrency(), load_average().c_str(), options.runs);
}

std::string mib(std::uint64_t bytes) {
  char buf[32];
  // Divides as a double to keep the fraction: 1,572,864 bytes give "1.5 MiB".
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

}  // namespace trovella::bench
