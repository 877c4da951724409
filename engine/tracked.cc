#include "engine/tracked.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
// files, is about 10 MiB). A larger file is taken for no index at all.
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

// The paths of a git index's file entries (formats 2 to 4, hashes of
// `hash_size` bytes); nullopt for anything that is not a whole, well-formed
// index as git writes it. Gitlinks (submodules) and the directory entries of
// a sparse index are no files and are left out; every stage of a conflicted
// path is listed.
//
// Our own reader: libgit2 reads an index only from a path, which it opens
// and stats again and reads whole by itself, so neither the checks made on
// our descriptor nor the size cap would bind what it reads.
std::optional<std::vector<std::string>> parse_index(std::string_view data, std::size_t hash_size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() < 12 + hash_size || std::memcmp(p, "DIRC", 4) != 0) return std::nullopt;
  const std::uint32_t version = be32(p + 4);
  if (version < 2 || version > 4) return std::nullopt;
  const std::uint32_t count = be32(p + 8);
  const std::size_t end = data.size() - hash_size;  // the trailing checksum
  // Stat data (40 bytes), the object's hash, 16 bits of flags.
  const std::size_t fixed = 40 + hash_size + 2;
  std::size_t pos = 12;
  std::vector<std::string> paths;
  paths.reserve(std::min<std::size_t>(count, (end - pos) / fixed));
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
    if (path.empty() || ((flags & 0xFFF) != 0xFFF && (flags & 0xFFF) != path.size())) {
      return std::nullopt;
    }
    const std::uint32_t type = mode & 0170000;
    if (type == 0160000 || type == 0040000) continue;
    paths.push_back(std::move(path));
  }
  // Extensions up to the checksum. One whose signature does not start with
  // an upper-case letter is needed to read the index right; of those, only a
  // sparse index's marker is understood here (a split index's "link" is not).
  while (pos < end) {
    if (end - pos < 8) return std::nullopt;
    const bool optional = p[pos] >= 'A' && p[pos] <= 'Z';
    if (!optional && std::memcmp(p + pos, "sdir", 4) != 0) return std::nullopt;
    const std::uint32_t size = be32(p + pos + 4);
    if (end - pos - 8 < size) return std::nullopt;
    pos += 8 + std::size_t{size};
  }
  return paths;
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

// True when `git` looks like a git directory as git itself checks one: a
// HEAD, and objects and refs, or (a linked work tree's) a commondir naming
// where those are. Only HEAD is read, and only to see it is a small file.
bool is_git_dir(const Dir& git) {
  if (!platform::read_small_file(git, platform::to_native("HEAD"), kLineCap)) return false;
  if (platform::read_small_file(git, platform::to_native("commondir"), kLineCap)) return true;
  return platform::open_lookup_dir(git, platform::to_native("objects"), Follow::kYes) &&
         platform::open_lookup_dir(git, platform::to_native("refs"), Follow::kYes);
}

// The directory opened, or a closed Dir: here a failure only means that
// nothing is counted.
Dir opened_or_closed(platform::Outcome<Dir> opened) {
  return opened ? std::move(*opened) : Dir();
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

// The git directory of the repository whose work tree is `dir`: a ".git"
// directory (or a link to one, as git allows), or the directory a ".git" file
// names, relative to `dir` (whose path `path_of` gives) unless absolute. A
// closed Dir when `dir` holds no ".git" naming a git directory. No
// configuration is read: a work tree is where its ".git" is.
template <class PathOf>
Dir git_dir_of(const Dir& dir, PathOf path_of) {
  Dir git = opened_or_closed(platform::open_lookup_dir(dir, dot_git(), Follow::kYes));
  if (!git.is_open()) {
    auto text = platform::read_small_file(dir, dot_git(), kLineCap);
    auto target = text ? gitdir_line(std::move(*text)) : std::nullopt;
    if (!target) return Dir();
    PathString path = platform::to_native(*target);
    const auto parts = platform::path_components(path);
    if (parts.empty()) return Dir();
    if (!platform::is_root_component(parts.front())) {
      PathString base = path_of();
      platform::join_path(base, path);
      path = std::move(base);
    }
    git = opened_or_closed(platform::open_dir(path, Follow::kYes));
  }
  if (!git.is_open() || !is_git_dir(git)) return Dir();
  return git;
}

// The sorted, distinct paths of the index of the git directory `git`. A
// missing, unreadable, oversized or malformed index lists nothing.
std::vector<std::string> read_index(const Dir& git) {
  const auto data = platform::read_small_file(git, platform::to_native("index"), kIndexCap);
  if (!data) return {};
  // No configuration says which hash the repository uses: SHA-1's 20 bytes
  // are tried first, then SHA-256's 32; only the right one parses to the end.
  for (std::size_t hash_size : {20u, 32u}) {
    if (auto paths = parse_index(*data, hash_size)) {
      std::sort(paths->begin(), paths->end());
      paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
      return std::move(*paths);
    }
  }
  return {};
}

// One repository's tracked files, with where its work tree lies from the
// walk's point of view: the level of the walk that is its work tree, and
// for a work tree above the root, the root's path below it ("a/b/").
struct Repository {
  std::size_t level = 0;
  std::string base;
  std::vector<std::string> paths;  // sorted, '/'-separated, relative to the work tree

  [[nodiscard]] std::uint64_t count_below(const std::string& prefix) const {
    auto it = std::lower_bound(paths.begin(), paths.end(), prefix);
    std::uint64_t n = 0;
    for (; it != paths.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) ++n;
    return n;
  }
};

// Finds the repository that contains each found directory the way git does,
// from the nearest directory up that holds a ".git" naming a repository.
// The found directories are taken in the order of their paths, so that those
// below one directory come together: a walk down from the root, as flat as
// discovery's (one open directory per level, within a window, and each
// level's name, never a path), asks each directory once per scan and leaves
// it, with its repository, once no found directory lies below it.
class Counter {
 public:
  explicit Counter(const PathString& root)
      : root_text_(root),
        dirs_(opened_or_closed(platform::open_dir(root, Follow::kYes)),
              platform::tracked_window()) {
    const bool open = (*dirs_.dir(0))->is_open();  // the start is never closed by the stack
    dead_.push_back(!open);
    own_.push_back(open ? at_or_above_root() : nullptr);
    nearest_.push_back(own_.back().get());
  }

  // Files tracked below `found` by the repository that contains it.
  std::uint64_t in_containing(const PathString& found) {
    if (found.size() <= root_text_.size() || found.compare(0, root_text_.size(), root_text_) != 0) {
      return 0;
    }
    std::vector<PathView> parts =
        platform::path_components(PathView(found).substr(root_text_.size()));
    if (!parts.empty() && platform::is_root_component(parts.front())) parts.erase(parts.begin());
    if (parts.empty()) return 0;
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
    if (!r) return 0;
    std::string prefix = r->base;
    for (std::size_t i = r->level + 1; i < dirs_.depth(); ++i) {
      prefix += git_name(dirs_.name(i));
      prefix.push_back('/');
    }
    prefix += git_name(parts.back());
    prefix.push_back('/');
    return r->count_below(prefix);
  }

  // Every file tracked by the repository whose work tree is `dir`.
  static std::uint64_t in_work_tree(const PathString& dir) {
    const platform::Outcome<Dir> d = platform::open_dir(dir, Follow::kNo);
    if (!d) return 0;
    const Dir git = git_dir_of(*d, [&] { return dir; });
    return git.is_open() ? read_index(git).size() : 0;
  }

 private:
  // The repository of the root itself, else of its nearest ancestor: the
  // root's real path is walked down from the top, each directory opened from
  // the one before by name.
  std::unique_ptr<Repository> at_or_above_root() {
    Dir git = git_dir_of(**dirs_.dir(0), [&] { return root_text_; });
    std::string base;
    if (!git.is_open()) {
      const auto real = platform::canonical_path(root_text_);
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
        if (Dir g = git_dir_of(d, path_of); g.is_open()) {
          git = std::move(g);
          nearest = i;
        }
        if (i + 2 < parts.size()) {
          d = opened_or_closed(platform::open_lookup_dir(d, parts[i + 1], Follow::kYes));
        }
      }
      if (!git.is_open()) return nullptr;
      for (std::size_t i = nearest + 1; i < parts.size(); ++i) {
        base += git_name(parts[i]);
        base.push_back('/');
      }
    }
    auto r = std::make_unique<Repository>();
    r->base = std::move(base);
    r->paths = read_index(git);
    return r;
  }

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
      if (Dir git = git_dir_of(child, path_of); git.is_open()) {
        own = std::make_unique<Repository>();
        own->level = level + 1;
        own->paths = read_index(git);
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

}  // namespace

std::vector<std::uint64_t> count_tracked(
    const platform::PathString& root, const std::vector<platform::PathString>& found,
    const std::vector<std::vector<platform::PathString>>& work_trees) {
  if (found.empty()) return {};
  std::vector<std::uint64_t> counts(found.size(), 0);
  {
    // In the order of their paths: those below one directory come together.
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return found[a] < found[b]; });
    Counter counter(root);
    for (std::size_t i : order) counts[i] = counter.in_containing(found[i]);
  }
  for (std::size_t i = 0; i < found.size() && i < work_trees.size(); ++i) {
    for (const auto& w : work_trees[i]) counts[i] += Counter::in_work_tree(w);
  }
  return counts;
}

}  // namespace trovella::engine
