// Git repositories as the scan meets them: where a directory's ".git"
// leads, and what the repository's index says is tracked, read within
// caps on every file's size; no configuration is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::engine::git {

// git's text for a name: UTF-8 on every platform.
[[nodiscard]] std::string git_name(platform::PathView name);

// The directory opened, or a closed Dir: here a failure only means that
// nothing is counted.
[[nodiscard]] platform::Dir opened_or_closed(platform::Outcome<platform::Dir> opened);

// What a directory's ".git" says of it.
struct GitDir {
  platform::Dir dir;        // its git directory, open, when it is a work tree
  bool unreadable = false;  // a ".git" we may not read: a work tree, maybe, of files unknown
  [[nodiscard]] bool found() const { return dir.is_open() || unreadable; }
};

// The git directory of the repository whose work tree is `dir`: a ".git"
// directory (or a link to one, as git allows), or the directory a ".git" file
// names, relative to `dir` (whose path `path_of` gives) unless absolute.
// Nothing found when `dir` holds no ".git" naming a git directory; unreadable
// when permission is denied on the way to knowing. No configuration is read:
// a work tree is where its ".git" is.
[[nodiscard]] GitDir git_dir_of(const platform::Dir& dir,
                                const std::function<platform::PathString()>& path_of);

// One repository's tracked files, with where its work tree lies from the
// walk's point of view: the level of the walk that is its work tree, and
// for a work tree above the root, the root's path below it ("a/b/").
struct Repository {
  std::size_t level = 0;
  std::string base;
  std::vector<std::string> paths;  // sorted, '/'-separated, relative to the work tree
  // A sparse index's directories, sorted, each ending in '/': how many files
  // each stands for is not in the index (only in git's object store).
  std::vector<std::string> sparse_dirs;
  bool unknown = false;     // its index (or git directory) could not be read
  std::int64_t active = 0;  // see Tracked::git_active

  [[nodiscard]] std::uint64_t count_below(const std::string& prefix) const {
    auto it = std::lower_bound(paths.begin(), paths.end(), prefix);
    std::uint64_t n = 0;
    for (; it != paths.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) ++n;
    return n;
  }

  // Whether the folder `prefix` ("a/dist/") holds or lies in a sparse
  // directory, so that files git tracks there are not all listed.
  [[nodiscard]] bool sparse_at(const std::string& prefix) const {
    if (sparse_dirs.empty()) return false;
    const auto it = std::lower_bound(sparse_dirs.begin(), sparse_dirs.end(), prefix);
    if (it != sparse_dirs.end() && it->compare(0, prefix.size(), prefix) == 0) return true;
    for (std::size_t slash = prefix.find('/'); slash != std::string::npos;
         slash = prefix.find('/', slash + 1)) {
      if (std::binary_search(sparse_dirs.begin(), sparse_dirs.end(), prefix.substr(0, slash + 1))) {
        return true;
      }
    }
    return false;
  }
};

// The repository whose git directory `git_dir_of` found.
[[nodiscard]] std::unique_ptr<Repository> repository(const GitDir& git);

}  // namespace trovella::engine::git
