// trovella-bench-corpus: makes the benchmark corpus at a path, for measuring
// by hand or with other tools. The benchmark programs make their own.
//
//   trovella-bench-corpus [--files N | --million] [--seed S] DIR
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/setup.h"

int main(int argc, char** argv) {
  trovella::bench::BenchOptions options;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) {
      options.corpus.files = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--million") {
      options.corpus.files = 1'000'000;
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
    std::fputs("usage: trovella-bench-corpus [--files N | --million] [--seed S] DIR\n", stderr);
    return 2;
  }
  trovella::bench::CorpusStats stats;
  return trovella::bench::prepare_corpus(options, dir, stats).empty() ? 1 : 0;
}
