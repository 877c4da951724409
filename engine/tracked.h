// Which found directories hold files that git tracks: deleting such a
// directory deletes source, not a build product.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::engine {

// For each directory found below `root` (its paths being the root's text and
// the names below), the number of files below it that git tracks:
// entries of the index of the repository that contains it whose paths lie
// below it, plus every entry of the index of each repository whose work tree
// lies inside it (`work_trees[i]`, noticed by the measuring walk). Gitlinks
// (submodules) are not files and do not count. Each directory is asked once
// per call, and each repository's index read once; nothing but the index
// (and a ".git" file's line) is read, no configuration. A bare, broken or
// unreadable repository, or one whose index is no regular file of sane size,
// counts nothing and never fails or waits: such a directory gets 0.
[[nodiscard]] std::vector<std::uint64_t> count_tracked(
    const platform::PathString& root, const std::vector<platform::PathString>& found,
    const std::vector<std::vector<platform::PathString>>& work_trees);

}  // namespace trovella::engine
