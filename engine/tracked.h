// Which found directories hold files that git tracks: deleting such a
// directory deletes source, not a build product.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::engine {

// What git's indexes say of one found directory.
struct Tracked {
  std::uint64_t files = 0;  // files below it that git tracks, as far as could be read
  // An index that has a say could not be read (no permission, no regular
  // file, over the size cap, malformed, a split index without its shared
  // index), nor a ".git" on the way to it: `files` may be short.
  bool unknown = false;
  // The newest modification of the index, HEAD and logs/HEAD of the
  // repository that contains it (git writes the index at every status, add,
  // commit and checkout); 0 when it lies in none, or none could be read.
  std::int64_t git_active = 0;
  friend bool operator==(const Tracked&, const Tracked&) = default;
};

// For each directory found below `root` (its paths being the root's text and
// the names below), the files below it that git tracks: entries of the index
// of the repository that contains it whose paths lie below it, plus every
// entry of the index of each repository whose work tree lies inside it
// (`work_trees[i]`, noticed by the measuring walk). Gitlinks (submodules)
// are not files and do not count. A split index is read with its shared
// index. Each directory is asked once per call, and each repository's index
// read once; nothing but the index (and a ".git" file's line) is read, no
// configuration; of the repository containing a directory, only the times
// of its index, HEAD and logs/HEAD are asked besides. A bare or broken repository, or one without
// an index, counts nothing; an index that is there and cannot be read counts nothing and marks the
// directories it has a say on `unknown`. Never fails or waits.
[[nodiscard]] std::vector<Tracked> count_tracked(
    const platform::PathString& root, const std::vector<platform::PathString>& found,
    const std::vector<std::vector<platform::PathString>>& work_trees);

}  // namespace trovella::engine
