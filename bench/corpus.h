// A reproducible tree of developer projects for the benchmarks.
//
// The same seed and file budget give the same tree, byte for byte (names,
// nesting, file lengths and contents), on any machine.
#pragma once

#include <cstdint>
#include <string>

namespace trovella::bench {

struct CorpusOptions {
  std::uint64_t files = 300'000;  // approximate number of regular files
  std::uint64_t seed = 1;
  // A home folder: many small projects rather than a few large ones, and
  // every file sparse, so that millions of them fit on a disk in minutes.
  bool home = false;
};

struct CorpusStats {
  std::uint64_t files = 0;
  std::uint64_t dirs = 0;
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;          // logical length of all regular files
  std::uint64_t written_bytes = 0;  // of which really written (the rest is sparse)
  std::uint64_t projects = 0;
  std::uint64_t target_dirs = 0;       // directories a default scan should find
  std::uint64_t files_in_targets = 0;  // regular files below those directories
  std::uint64_t bytes_in_targets = 0;  // and their logical length
  std::uint64_t repositories = 0;      // real git repositories among the projects
};

// Creates the tree below `root`, which must not exist yet. Returns false and
// sets `error` when a file or directory cannot be made.
[[nodiscard]] bool make_corpus(const std::string& root, const CorpusOptions& options,
                               CorpusStats& stats, std::string& error);

}  // namespace trovella::bench
