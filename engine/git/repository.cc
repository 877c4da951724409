#include "engine/git/repository.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/git/index.h"
#include "engine/hex.h"
#include "engine/walk/paths.h"

namespace trovella::engine::git {

using platform::Dir;
using platform::Follow;
using platform::PathString;
using platform::PathView;

namespace {

// An index is read whole into memory, so its size is capped at 256 MiB. An
// entry takes 62 bytes and its path, padded: about 120 bytes for paths of
// usual length, so the cap holds some two million files, several times the
// largest public repositories (the Linux kernel's index, for some 85,000
// files, is about 10 MiB). A larger file is an index that cannot be read;
// a split index's shared index has the same cap.
constexpr std::size_t kIndexCap = std::size_t{256} << 20;
// ".git" files, HEAD and commondir hold one line: a path or a reference.
constexpr std::size_t kLineCap = std::size_t{64} << 10;

const PathString& dot_git() {
  static const PathString name = platform::to_native(".git");
  return name;
}

// Whether `git` looks like a git directory as git itself checks one: a
// HEAD, and objects and refs, or (a linked work tree's) a commondir naming
// where those are. Only HEAD is read, and only to see it is a small file. A
// HEAD we may not read leaves it unknown: to its owner it may well be one.
enum class GitDirCheck : std::uint8_t { kYes, kNo, kUnknown };

GitDirCheck check_git_dir(const Dir& git) {
  const auto head = platform::read_small_file(git, platform::to_native("HEAD"), kLineCap);
  if (!head) {
    return head.error().kind() == platform::ErrorKind::kDenied ? GitDirCheck::kUnknown
                                                               : GitDirCheck::kNo;
  }
  if (platform::read_small_file(git, platform::to_native("commondir"), kLineCap)) {
    return GitDirCheck::kYes;
  }
  return platform::open_lookup_dir(git, platform::to_native("objects"), Follow::kYes) &&
                 platform::open_lookup_dir(git, platform::to_native("refs"), Follow::kYes)
             ? GitDirCheck::kYes
             : GitDirCheck::kNo;
}

bool denied(const platform::Error& e) {
  return e.kind() == platform::ErrorKind::kDenied;
}

// The path a ".git" file names ("gitdir: PATH"), as git reads it.
std::optional<std::string> gitdir_line(std::string_view text) {
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// The name of a shared index: "sharedindex." and its hash in hex.
PathString shared_index_name(std::string_view hash) {
  return platform::to_native("sharedindex." + to_hex(hash));
}

// The entries of `index`, read from the git directory `git` with hashes of
// `hash_size` bytes, with those of its shared index when it is a split
// index. nullopt when they cannot all be read: a shared index that is
// missing (git refuses such an index too), unreadable, malformed or not the
// one named.
std::optional<std::vector<Entry>> whole_index(const Dir& git, Index index, std::size_t hash_size) {
  if (index.has_link) {
    if (index.link.size() < hash_size) return std::nullopt;
    const std::string_view hash = std::string_view(index.link).substr(0, hash_size);
    // A hash of zeros names no shared index: the index holds every entry.
    if (hash.find_first_not_of('\0') != std::string_view::npos) {
      std::optional<Index> shared;
      {
        const auto data = platform::read_small_file(git, shared_index_name(hash), kIndexCap);
        if (!data) return std::nullopt;
        shared = parse_index(*data, hash_size);
      }
      if (!shared) return std::nullopt;
      return merge_split(std::move(index), std::move(*shared), hash_size);
    }
  }
  for (const Entry& e : index.entries) {
    if (e.path.empty()) return std::nullopt;
  }
  return std::move(index.entries);
}

// What an index lists: the sorted, distinct paths of its files, and of a
// sparse index's directories ("dist/"), each standing for files below it
// that the index does not list one by one.
struct IndexPaths {
  std::vector<std::string> files;
  std::vector<std::string> sparse_dirs;
};

void sort_unique(std::vector<std::string>& paths) {
  // git writes an index sorted by path: only a split index's entries, once
  // merged, need sorting.
  if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// The paths in the index of the git directory `git`: none when it has no
// index (nothing was ever added), nullopt when the index is there but cannot
// be read whole (no permission, no regular file, over the cap, malformed),
// nor, for a split index, its shared index.
std::optional<IndexPaths> read_index(const Dir& git) {
  std::optional<Index> index;
  std::size_t hash_size = 0;
  {
    const auto data = platform::read_small_file(git, platform::to_native("index"), kIndexCap);
    if (!data) {
      if (data.error().kind() == platform::ErrorKind::kNotFound) return IndexPaths{};
      return std::nullopt;
    }
    // No configuration says which hash the repository uses: SHA-1's 20
    // bytes are tried first, then SHA-256's 32; only the right one parses to
    // the end. A shared index is read with the same.
    for (std::size_t size : {20u, 32u}) {
      index = parse_index(*data, size);
      hash_size = size;
      if (index) break;
    }
  }
  if (!index) return std::nullopt;
  std::optional<std::vector<Entry>> entries = whole_index(git, std::move(*index), hash_size);
  if (!entries) return std::nullopt;
  IndexPaths out;
  out.files.reserve(entries->size());
  for (Entry& e : *entries) {
    if (e.file) {
      out.files.push_back(std::move(e.path));
    } else if (e.sparse_dir) {
      if (e.path.empty() || e.path.back() != '/') e.path.push_back('/');
      out.sparse_dirs.push_back(std::move(e.path));
    }
  }
  entries.reset();
  sort_unique(out.files);
  sort_unique(out.sparse_dirs);
  return out;
}

// When the repository whose git directory is `git` was last used: the
// newest modification of its index (rewritten by every status, add, commit
// and checkout, and by editors that show git's state), HEAD and logs/HEAD
// (every commit, checkout and reset). A few stats, nothing read.
std::int64_t git_activity(const Dir& git) {
  std::int64_t newest = 0;
  for (const char* name : {"index", "HEAD"}) {
    if (const auto t = platform::entry_modified(git, platform::to_native(name))) {
      newest = std::max(newest, *t);
    }
  }
  const platform::Outcome<Dir> logs =
      platform::open_lookup_dir(git, platform::to_native("logs"), Follow::kNo);
  if (logs) {
    if (const auto t = platform::entry_modified(*logs, platform::to_native("HEAD"))) {
      newest = std::max(newest, *t);
    }
  }
  return newest;
}

}  // namespace

std::string git_name(PathView name) {
  const std::u8string u8 = std::filesystem::path(PathString(name)).u8string();
  return std::string(u8.begin(), u8.end());
}

Dir opened_or_closed(platform::Outcome<Dir> opened) {
  return opened ? std::move(*opened) : Dir();
}

GitDir git_dir_of(const Dir& dir, const std::function<PathString()>& path_of) {
  GitDir out;
  platform::Outcome<Dir> git = platform::open_lookup_dir(dir, dot_git(), Follow::kYes);
  if (!git) {
    if (denied(git.error())) return {Dir(), true};
    // A ".git" that is there but leads to no repository we can read (not a
    // regular file, empty, garbage, over the cap, naming a repository moved
    // away) is a work tree of files unknown, never one that tracks nothing:
    // git itself refuses to work in it rather than look further up.
    const auto unknown = [] { return GitDir{Dir(), true}; };
    auto text = platform::read_small_file(dir, dot_git(), kLineCap);
    if (!text) return text.error().kind() == platform::ErrorKind::kNotFound ? GitDir{} : unknown();
    const auto target = gitdir_line(*text);
    if (!target) return unknown();
    PathString path = platform::to_native(*target);
    const auto parts = platform::path_components(path);
    if (parts.empty()) return unknown();
    if (!platform::is_root_component(parts.front())) {
      PathString base = path_of();
      platform::join_path(base, path);
      path = std::move(base);
    }
    git = platform::open_dir(path, Follow::kYes);
    if (!git) return unknown();
    if (check_git_dir(*git) != GitDirCheck::kYes) return unknown();
    out.dir = std::move(*git);
    return out;
  }
  switch (check_git_dir(*git)) {
    case GitDirCheck::kYes:
      out.dir = std::move(*git);
      break;
    case GitDirCheck::kUnknown:
      out.unreadable = true;
      break;
    case GitDirCheck::kNo:
      break;
  }
  return out;
}

std::unique_ptr<Repository> repository(const GitDir& git) {
  auto r = std::make_unique<Repository>();
  std::optional<IndexPaths> paths;
  if (git.dir.is_open()) paths = read_index(git.dir);
  r->unknown = !paths;
  if (paths) {
    r->paths = std::move(paths->files);
    r->sparse_dirs = std::move(paths->sparse_dirs);
  }
  if (git.dir.is_open()) r->active = git_activity(git.dir);
  return r;
}

}  // namespace trovella::engine::git
