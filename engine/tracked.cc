#include "engine/tracked.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/hex.h"
#include "engine/walk/budget.h"
#include "engine/walk/dir_stack.h"
#include "engine/walk/paths.h"

namespace trovella::engine {

namespace {

using platform::Dir;
using platform::Follow;
using platform::PathString;
using platform::PathView;

// An index is read whole into memory, so its size is capped at 256 MiB. An
// entry takes 62 bytes and its path, padded: about 120 bytes for paths of
// usual length, so the cap holds some two million files, several times the
// largest public repositories (the Linux kernel's index, for some 85,000
// files, is about 10 MiB). A larger file is an index that cannot be read;
// a split index's shared index has the same cap.
constexpr std::size_t kIndexCap = std::size_t{256} << 20;
// ".git" files, HEAD and commondir hold one line: a path or a reference.
constexpr std::size_t kLineCap = std::size_t{64} << 10;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The offset encoding of index format 4 (git's varint).
bool read_varint(const unsigned char* p, std::size_t end, std::size_t& pos, std::uint64_t& out) {
  if (pos >= end) return false;
  unsigned char c = p[pos++];
  std::uint64_t v = c & 0x7F;
  while (c & 0x80) {
    if (pos >= end || v >= (std::uint64_t{1} << 56)) return false;
    c = p[pos++];
    v = ((v + 1) << 7) | (c & 0x7F);
  }
  out = v;
  return true;
}

// One entry of a git index: its path as git keeps it ('/'-separated; empty
// for an entry of a split index that replaces one of its shared index), and
// whether it is a file (gitlinks and a sparse index's directories are not).
struct Entry {
  std::string path;
  bool file = true;
  bool sparse_dir = false;  // a sparse index's directory: files below it, not listed
};

// A git index as read from its bytes.
struct Index {
  std::vector<Entry> entries;  // in the index's order: a split index counts positions
  bool has_link = false;       // it is a split index: `link` holds its extension's data
  std::string link;
  std::string checksum;  // the trailing hash of the whole file
};

// A git index's entries and what they need to be read right (formats 2 to 4,
// hashes of `hash_size` bytes); nullopt for anything that is not a whole,
// well-formed index as git writes it. Every stage of a conflicted path is
// listed. Paths may be empty here: only the entries of a split index that
// replace shared ones may be, which whole_index and merge_split check.
//
// Our own reader: libgit2 reads an index only from a path, which it opens
// and stats again and reads whole by itself, so neither the checks made on
// our descriptor nor the size cap would bind what it reads; and it knows no
// split index.
std::optional<Index> parse_index(std::string_view data, std::size_t hash_size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 12 + hash_size || std::memcmp(p, "DIRC", 4) != 0) return std::nullopt;
  const std::uint32_t version = be32(p + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(p + 8);
  const std::size_t end = data.size() - hash_size;  // the trailing checksum
  // Stat data (40 bytes), the object's hash, 16 bits of flags.
  const std::size_t fixed = 40 + hash_size + 2;
  std::size_t pos = 12;
  Index index;
  index.checksum = std::string(data.substr(end));
  index.entries.reserve(std::min<std::size_t>(count, (end - pos) / fixed));
  std::string previous;  // format 4 compresses each path against the one before
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = pos;
    if (end - pos < fixed) return std::nullopt;
    const std::uint32_t mode = be32(p + pos + 24);
    const std::uint32_t flags = (std::uint32_t{p[pos + fixed - 2]} << 8) | p[pos + fixed - 1];
    pos += fixed;
    if (flags & 0x4000) {  // extended flags follow (format 3 and later)
      if (version < 3 || end - pos < 2) return std::nullopt;
      pos += 2;
    }
    std::uint64_t drop = 0;
    if (version == 4 && (!read_varint(p, end, pos, drop) || drop > previous.size())) {
      return std::nullopt;
    }
    const void* nul = std::memchr(p + pos, 0, end - pos);
    if (!nul) return std::nullopt;
    const std::size_t len =
        static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p) - pos;
    std::string path;
    if (version == 4) {
      path.assign(previous, 0, previous.size() - drop);
      path.append(data.substr(pos, len));
      pos += len + 1;
      previous = path;
    } else {
      path.assign(data.substr(pos, len));
      // Padded with 1 to 8 NULs to a multiple of 8 bytes.
      pos = start + ((pos - start + len + 8) & ~std::size_t{7});
      if (pos > end) return std::nullopt;
    }
    // The low 12 bits of the flags hold the path's length, when it is shorter.
    if ((flags & 0xFFF) != 0xFFF && (flags & 0xFFF) != path.size()) return std::nullopt;
    const std::uint32_t type = mode & 0170000;
    index.entries.push_back({std::move(path), type != 0160000 && type != 0040000, type == 0040000});
  }
  // Extensions up to the checksum. One whose signature does not start with
  // an upper-case letter is needed to read the index right; of those, a
  // sparse index's marker and a split index's link are understood here.
  while (pos < end) {
    if (end - pos < 8) return std::nullopt;
    const bool optional = p[pos] >= 'A' && p[pos] <= 'Z';
    const bool link = std::memcmp(p + pos, "link", 4) == 0;
    if (!optional && !link && std::memcmp(p + pos, "sdir", 4) != 0) return std::nullopt;
    const std::uint32_t size = be32(p + pos + 4);
    if (end - pos - 8 < size) return std::nullopt;
    if (link) {
      if (index.has_link) return std::nullopt;
      index.has_link = true;
      index.link = std::string(data.substr(pos + 8, size));
    }
    pos += 8 + std::size_t{size};
  }
  return index;
}

std::uint64_t be64(const unsigned char* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// Reads one of git's EWAH bitmaps from `data` at `pos`, moving `pos` past
// it, and calls `set(i)` for each bit set, in increasing order. On disk: the
// size in bits (which git does not use to read it), a count of 64-bit words,
// the words, and the position of the last marker (git reads it unchecked
// and uses it only to add to a bitmap, so it is skipped). The words are runs:
// a marker (bit 0 the run's value, bits 1-32 its length in words, bits
// 33-63 the count of literal words that follow it), then those literal
// words, lowest bit first. False for a bitmap that runs past `data`, that
// sets a bit at or past `limit` (git's readers die there), or whose `set`
// refused a bit. Nothing past `data` is read, and a run of set bits is only
// walked once it is known to lie below `limit`.
template <class Set>
bool read_ewah(std::string_view data, std::size_t& pos, std::uint64_t limit, Set set) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() - pos < 8) return false;
  const std::size_t words = be32(p + pos + 4);
  pos += 8;
  if ((data.size() - pos) / 8 < words) return false;
  const unsigned char* word = p + pos;
  pos += words * 8;
  // The last marker's position only serves to add to the bitmap.
  if (data.size() - pos < 4) return false;
  pos += 4;
  // The next bit; kept at most `limit`, past which no bit may be set.
  std::uint64_t bit = 0;
  const auto skip = [&](std::uint64_t n) { bit = std::min(limit, bit + n); };
  for (std::size_t w = 0; w < words;) {
    const std::uint64_t marker = be64(word + 8 * w++);
    const std::uint64_t run = ((marker >> 1) & 0xFFFFFFFF) * 64;
    if ((marker & 1) != 0 && run > 0) {
      if (run > limit - bit) return false;
      for (std::uint64_t i = 0; i < run; ++i) {
        if (!set(bit + i)) return false;
      }
    }
    skip(run);
    const std::uint64_t literals = marker >> 33;
    if (literals > words - w) return false;
    for (std::uint64_t k = 0; k < literals; ++k) {
      const std::uint64_t bits = be64(word + 8 * w++);
      for (unsigned c = 0; c < 64; ++c) {
        if (((bits >> c) & 1) == 0) continue;
        if (c >= limit - bit || !set(bit + c)) return false;
      }
      skip(64);
    }
  }
  return true;
}

// The entries of a split index merged with those of its shared index, as
// git merges them. The split index's link extension holds the shared index's
// hash and two bitmaps over the shared entries: those to delete, and those
// to replace. The replacing entries come first in the split index, in
// order, with empty paths (the path stays the shared entry's); the rest are
// added. A replaced entry can be deleted too (git replaces, then deletes).
// nullopt where git would refuse the pair. An added entry is never the same
// path and stage as a shared one that stays, as git writes them; were it,
// the path would be listed twice and count once.
std::optional<std::vector<Entry>> merge_split(Index split, Index shared, std::size_t hash_size) {
  const std::string_view link = split.link;
  if (shared.has_link || shared.checksum != link.substr(0, hash_size)) return std::nullopt;
  std::vector<Entry>& entries = shared.entries;
  std::size_t replaced = 0;
  if (link.size() > hash_size) {
    std::size_t pos = hash_size;
    std::vector<bool> deleted(entries.size(), false);
    const bool ok =
        read_ewah(link, pos, entries.size(),
                  [&](std::uint64_t i) {
                    deleted[i] = true;
                    return true;
                  }) &&
        read_ewah(link, pos, entries.size(), [&](std::uint64_t i) {
          if (replaced >= split.entries.size() || !split.entries[replaced].path.empty()) {
            return false;
          }
          entries[i].file = split.entries[replaced].file;
          entries[i].sparse_dir = split.entries[replaced++].sparse_dir;
          return true;
        });
    if (!ok || pos != link.size()) return std::nullopt;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (deleted[i]) continue;
      if (kept != i) entries[kept] = std::move(entries[i]);  // never a self-move, which empties
      ++kept;
    }
    entries.resize(kept);
  }
  for (std::size_t i = replaced; i < split.entries.size(); ++i) {
    if (split.entries[i].path.empty()) return std::nullopt;
    entries.push_back(std::move(split.entries[i]));
  }
  return std::move(entries);
}

// git's text for a name: UTF-8 on every platform.
std::string git_name(PathView name) {
  const std::u8string u8 = std::filesystem::path(PathString(name)).u8string();
  return std::string(u8.begin(), u8.end());
}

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

// The directory opened, or a closed Dir: here a failure only means that
// nothing is counted.
Dir opened_or_closed(platform::Outcome<Dir> opened) {
  return opened ? std::move(*opened) : Dir();
}

bool denied(const platform::Error& e) {
  return e.kind() == platform::ErrorKind::kDenied;
}

// The path a ".git" file names ("gitdir: PATH"), as git reads it.
std::optional<std::string> gitdir_line(std::string text) {
  constexpr std::string_view kPrefix = "gitdir: ";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  text.erase(0, kPrefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// What a directory's ".git" says of it.
struct GitDir {
  Dir dir;                  // its git directory, open, when it is a work tree
  bool unreadable = false;  // a ".git" we may not read: a work tree, maybe, of files unknown
  [[nodiscard]] bool found() const { return dir.is_open() || unreadable; }
};

// The git directory of the repository whose work tree is `dir`: a ".git"
// directory (or a link to one, as git allows), or the directory a ".git" file
// names, relative to `dir` (whose path `path_of` gives) unless absolute.
// Nothing found when `dir` holds no ".git" naming a git directory; unreadable
// when permission is denied on the way to knowing. No configuration is read:
// a work tree is where its ".git" is.
template <class PathOf>
GitDir git_dir_of(const Dir& dir, PathOf path_of) {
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
    const auto target = gitdir_line(std::move(*text));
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

// Finds the repository that contains each found directory the way git does,
// from the nearest directory up that holds a ".git" naming a repository.
// The found directories are taken in the order of their paths, so that those
// below one directory come together: a walk down from the root, as flat as
// discovery's (one open directory per level, within a window, and each
// level's name, never a path), asks each directory once per scan and leaves
// it, with its repository, once no found directory lies below it.
class Counter {
 public:
  // `at_root`: the repository that contains the root itself, if any (see
  // at_or_above_root), found once for all the walks of a scan; `window`:
  // the levels its walk keeps open (platform::tracked_window()).
  Counter(const PathString& root, const Repository* at_root, std::size_t window)
      : root_text_(root), dirs_(opened_or_closed(platform::open_dir(root, Follow::kYes)), window) {
    const bool open = (*dirs_.dir(0))->is_open();  // the start is never closed by the stack
    dead_.push_back(!open);
    own_.push_back(nullptr);
    nearest_.push_back(open ? at_root : nullptr);
  }

  // Files tracked below `found` by the repository that contains it.
  Tracked in_containing(const PathString& found) {
    if (found.size() <= root_text_.size() || found.compare(0, root_text_.size(), root_text_) != 0) {
      return {};
    }
    std::vector<PathView> parts =
        platform::path_components(PathView(found).substr(root_text_.size()));
    if (!parts.empty() && platform::is_root_component(parts.front())) parts.erase(parts.begin());
    if (parts.empty()) return {};
    // Levels below the root: the found directory's ancestors.
    const std::size_t below = parts.size() - 1;
    std::size_t common = 0;
    while (common < below && common + 1 < dirs_.depth() &&
           dirs_.name(common + 1) == parts[common]) {
      ++common;
    }
    while (dirs_.depth() > common + 1) pop();
    while (dirs_.depth() <= below) enter(parts[dirs_.depth() - 1]);

    const Repository* r = nearest_.back();
    if (!r) return {};
    if (r->unknown) return {0, true, r->active};
    std::string prefix = r->base;
    for (std::size_t i = r->level + 1; i < dirs_.depth(); ++i) {
      prefix += git_name(dirs_.name(i));
      prefix.push_back('/');
    }
    prefix += git_name(parts.back());
    prefix.push_back('/');
    return {r->count_below(prefix), r->sparse_at(prefix), r->active};
  }

  // Every file tracked by the repository whose work tree is `dir`.
  static Tracked in_work_tree(const PathString& dir) {
    const platform::Outcome<Dir> d = platform::open_dir(dir, Follow::kNo);
    if (!d) return {};
    const GitDir git = git_dir_of(*d, [&] { return dir; });
    if (!git.found()) return {};
    const std::unique_ptr<Repository> r = repository(git);
    return {r->paths.size(), r->unknown || !r->sparse_dirs.empty()};
  }

  // The repository of the root itself (opened as `root`), else of its
  // nearest ancestor: the root's real path is walked down from the top, each
  // directory opened from the one before by name.
  static std::unique_ptr<Repository> at_or_above_root(const Dir& root,
                                                      const PathString& root_text) {
    GitDir git = git_dir_of(root, [&] { return root_text; });
    std::string base;
    if (!git.found()) {
      const auto real = platform::canonical_path(root_text);
      if (!real) return nullptr;
      const auto parts = platform::path_components(*real);
      if (parts.size() < 2 || !platform::is_root_component(parts.front())) return nullptr;
      std::size_t nearest = parts.size();
      Dir d = opened_or_closed(platform::open_dir(PathString(parts.front()), Follow::kYes));
      for (std::size_t i = 0; i + 1 < parts.size() && d.is_open(); ++i) {  // the root excluded
        const auto path_of = [&] {
          return PathString(real->data(), static_cast<std::size_t>(parts[i].data() +
                                                                   parts[i].size() - real->data()));
        };
        if (GitDir g = git_dir_of(d, path_of); g.found()) {
          git = std::move(g);
          nearest = i;
        }
        if (i + 2 < parts.size()) {
          d = opened_or_closed(platform::open_lookup_dir(d, parts[i + 1], Follow::kYes));
        }
      }
      if (!git.found()) return nullptr;
      for (std::size_t i = nearest + 1; i < parts.size(); ++i) {
        base += git_name(parts[i]);
        base.push_back('/');
      }
    }
    std::unique_ptr<Repository> r = repository(git);
    r->base = std::move(base);
    return r;
  }

 private:
  // Goes down into `name` below the deepest level, noting the repository
  // that contains what lies below it.
  void enter(PathView name) {
    const std::size_t level = dirs_.depth() - 1;
    Dir child;
    if (!dead_.back()) {
      const platform::Outcome<std::shared_ptr<const Dir>> here = dirs_.dir(level);
      if (here) child = opened_or_closed(platform::open_subdir(**here, name));
    }
    // Gone or swapped since discovery: nothing below it is counted.
    const bool dead = !child.is_open();
    std::unique_ptr<Repository> own;
    if (!dead) {
      const auto path_of = [&] {
        PathString path = root_text_;
        for (std::size_t i = 1; i <= level; ++i) platform::join_path(path, dirs_.name(i));
        platform::join_path(path, name);
        return path;
      };
      if (const GitDir git = git_dir_of(child, path_of); git.found()) {
        own = repository(git);
        own->level = level + 1;
      }
    }
    const Repository* nearest = dead ? nullptr : own ? own.get() : nearest_.back();
    dirs_.push(std::move(child), name);
    dead_.push_back(dead);
    own_.push_back(std::move(own));
    nearest_.push_back(nearest);
  }

  void pop() {
    dirs_.pop();
    dead_.pop_back();
    own_.pop_back();
    nearest_.pop_back();
  }

  PathString root_text_;
  platform::DirStack dirs_;
  // Per level of dirs_: whether it could not be opened, the repository
  // whose work tree it is, and the nearest at or above it.
  std::vector<bool> dead_;
  std::vector<std::unique_ptr<Repository>> own_;
  std::vector<const Repository*> nearest_;
};

// Found directories per run, at least: each run opens the root's ancestors
// again, and reads again the index of a repository it shares with another.
constexpr std::size_t kFoundPerRun = 64;
constexpr std::size_t kRunsPerWalk = 4;

// How many path components two paths share.
std::size_t shared_components(PathView a, PathView b) {
  const std::vector<PathView> pa = platform::path_components(a);
  const std::vector<PathView> pb = platform::path_components(b);
  std::size_t n = 0;
  while (n < pa.size() && n < pb.size() && pa[n] == pb[n]) ++n;
  return n;
}

// `order` (found's indexes in path order) cut into `runs` runs of about equal
// size, as bounds (the first 0, the last found.size()). Each cut is made
// within the middle half of its run's share where neighbouring paths part
// nearest the root, so that a repository seldom has found directories on
// both sides: its index would be read by both walks. Fewer runs when the
// found directories are too few to cut.
std::vector<std::size_t> cuts(const std::vector<PathString>& found,
                              const std::vector<std::size_t>& order, std::size_t runs) {
  const std::size_t n = order.size();
  std::vector<std::size_t> bounds{0};
  for (std::size_t r = 1; r < runs; ++r) {
    const std::size_t target = r * n / runs;
    const std::size_t slack = n / runs / 4;
    std::size_t best = 0;
    std::size_t best_shared = SIZE_MAX;
    for (std::size_t b = std::max(target - slack, bounds.back() + 1); b <= target + slack && b < n;
         ++b) {
      const std::size_t shared = shared_components(found[order[b - 1]], found[order[b]]);
      if (shared < best_shared) {
        best = b;
        best_shared = shared;
      }
    }
    if (best_shared != SIZE_MAX) bounds.push_back(best);
  }
  bounds.push_back(n);
  return bounds;
}

}  // namespace

std::vector<Tracked> count_tracked(
    const platform::PathString& root, const std::vector<platform::PathString>& found,
    const std::vector<std::vector<platform::PathString>>& work_trees) {
  if (found.empty()) return {};
  std::vector<Tracked> counts(found.size());
  // In the order of their paths: those below one directory come together.
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return found[a] < found[b]; });
  std::unique_ptr<Repository> at_root;
  {
    const Dir start = opened_or_closed(platform::open_dir(root, Follow::kYes));
    if (start.is_open()) at_root = Counter::at_or_above_root(start, root);
  }
  // Most of this step is the kernel's (opening directories, reading
  // indexes), and it comes after the scan's walks, with their threads idle:
  // runs of the path order are walked at once, each by a Counter of its own,
  // as many at once as the descriptors allow, and more runs than walks, so
  // that a walk done early takes the next.
  const std::size_t window = platform::tracked_window();
  const std::size_t walks =
      platform::tracked_walks(platform::descriptors_free(), window, platform::processors_usable());
  const std::size_t runs =
      walks == 1 ? 1
                 : std::clamp<std::size_t>(found.size() / kFoundPerRun, 1, walks * kRunsPerWalk);
  const std::vector<std::size_t> bounds = cuts(found, order, runs);
  const auto count_run = [&](std::size_t run) {
    Counter counter(root, at_root.get(), window);
    for (std::size_t k = bounds[run]; k < bounds[run + 1]; ++k) {
      const std::size_t i = order[k];
      counts[i] = counter.in_containing(found[i]);
      if (i >= work_trees.size()) continue;
      for (const auto& w : work_trees[i]) {
        const Tracked inside = Counter::in_work_tree(w);
        counts[i].files += inside.files;
        counts[i].unknown = counts[i].unknown || inside.unknown;
      }
    }
  };
  if (bounds.size() == 2) {
    count_run(0);
  } else {
    tbb::task_arena arena(static_cast<int>(walks));
    arena.execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, bounds.size() - 1, 1),
          [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t run = range.begin(); run != range.end(); ++run) count_run(run);
          },
          tbb::simple_partitioner());
    });
  }
  return counts;
}

}  // namespace trovella::engine
