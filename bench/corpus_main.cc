// trovella-bench-corpus: makes the benchmark corpus at a path, for measuring
// by hand or with other tools. The benchmark programs make their own.
//
//   trovella-bench-corpus [--files N | --million | --home M] [--seed S] [--cache] DIR
//
// --home M makes a home folder of about M million files (M may be a
// fraction: 0.3): many small projects, every file sparse. --cache makes it
// (once) where trovella-bench-scan --sizes looks for it, instead of at DIR.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/setup.h"

int main(int argc, char** argv) {
  trovella::bench::BenchOptions options;
  std::string dir;
  bool cache = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      options.corpus.files = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--million") {
      options.corpus.files = 1'000'000;
    } else if (a == "--home" && i + 1 < argc) {
      options.corpus.files = static_cast<std::uint64_t>(std::strtod(argv[++i], nullptr) * 1e6);
      options.corpus.home = true;
    } else if (a == "--cache") {
      cache = true;
    } else if (a == "--seed" && i + 1 < argc) {
      options.corpus.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (dir.empty() && !a.empty() && a[0] != '-') {
      dir = a;
    } else {
      dir.clear();
      break;
    }
  }
  if (dir.empty()) {
    std::fputs(
        "usage: trovella-bench-corpus [--files N | --million | --home M] [--seed S] [--cache] "
        "DIR\n",
        stderr);
    return 2;
  }
  trovella::bench::CorpusStats stats;
  if (cache) return trovella::bench::cached_corpus(options.corpus, dir, stats).empty() ? 1 : 0;
  return trovella::bench::prepare_corpus(options, dir, stats).empty() ? 1 : 0;
}
