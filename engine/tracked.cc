#include "engine/tracked.h"

#include <git2.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trovella::engine {

namespace {

namespace fs = std::filesystem;

// libgit2 keeps global state between init and shutdown; both are counted.
struct Library {
  Library() {
    git_libgit2_init();
    // Only indexes are read, nothing of a repository's is ever run, so a
    // repository owned by another user (a scan as root, a shared checkout)
    // is read like any other rather than counted as holding nothing.
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    // Nothing of the user's or the system's git configuration bears on
    // listing an index, and reading it again for every repository opened
    // was most of the time this takes.
    for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                      GIT_CONFIG_LEVEL_PROGRAMDATA}) {
      git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
  }
  ~Library() { git_libgit2_shutdown(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

struct RepoDeleter {
  void operator()(git_repository* r) const { git_repository_free(r); }
};
struct IndexDeleter {
  void operator()(git_index* i) const { git_index_free(i); }
};
using Repo = std::unique_ptr<git_repository, RepoDeleter>;
using Index = std::unique_ptr<git_index, IndexDeleter>;

// One repository's tracked files: its work tree and the sorted paths of its
// index, relative to the work tree, '/'-separated as git stores them.
struct Tracked {
  std::string work_tree;  // ends with '/'
  std::vector<std::string> paths;

  [[nodiscard]] std::uint64_t count_below(const std::string& prefix) const {
    auto it = std::lower_bound(paths.begin(), paths.end(), prefix);
    std::uint64_t n = 0;
    for (; it != paths.end() && it->compare(0, prefix.size(), prefix) == 0; ++it) ++n;
    return n;
  }
};

// Reads the index of an opened repository; nullopt for a bare one or an
// unreadable index.
std::optional<Tracked> read_tracked(git_repository* repo) {
  if (!repo || git_repository_is_bare(repo)) return std::nullopt;
  const char* work_tree = git_repository_workdir(repo);
  git_index* raw = nullptr;
  if (!work_tree || git_repository_index(&raw, repo) != 0) return std::nullopt;
  Index index(raw);
  Tracked t;
  t.work_tree = work_tree;
  if (t.work_tree.empty() || t.work_tree.back() != '/') t.work_tree.push_back('/');
  const std::size_t n = git_index_entrycount(index.get());
  t.paths.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    // A conflicted path has up to three entries; a gitlink is a submodule.
    if (!e || GIT_INDEX_ENTRY_STAGE(e) > 1 || e->mode == GIT_FILEMODE_COMMIT) continue;
    t.paths.emplace_back(e->path);
  }
  std::sort(t.paths.begin(), t.paths.end());
  t.paths.erase(std::unique(t.paths.begin(), t.paths.end()), t.paths.end());
  return t;
}

// git's text for a native path (UTF-8 on every platform, '/' separators).
std::string git_text(const fs::path& p) {
  auto u8 = p.generic_u8string();
  return std::string(u8.begin(), u8.end());
}

std::optional<Tracked> open_tracked(const fs::path& work_tree) {
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, git_text(work_tree).c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                              nullptr) != 0) {
    return std::nullopt;
  }
  Repo repo(raw);
  return read_tracked(repo.get());
}

// Finds the repository that contains each found directory the way git does,
// from the nearest directory up that holds a ".git" naming a repository,
// but with what it learns about each directory kept for the whole scan:
// found directories share most of their ancestors, and asking libgit2 to
// discover from each one would search the same ancestors again each time.
class Counter {
 public:
  explicit Counter(const platform::PathString& root) {
    // The found paths are the root's text plus plain names (discovery never
    // follows a link below the root), so with the root made canonical once,
    // every ancestor path is real and can be compared with a work tree.
    // platform::canonical_path, not fs::canonical: on Windows this C++
    // library's canonical fails on "\\?\" and UNC paths.
    if (auto real = platform::canonical_path(root)) root_ = *real;
    root_text_ = root;
  }

  // Files tracked below `dir` by the repository that contains it.
  std::uint64_t in_containing(const platform::PathString& dir) {
    if (root_.empty() || dir.compare(0, root_text_.size(), root_text_) != 0) return 0;
    // The real path of `dir`: the canonical root and what follows the root's text.
    fs::path rel = fs::path(dir.substr(root_text_.size())).relative_path();
    fs::path real = rel.empty() ? root_ : root_ / rel;
    const Repository* r = containing(real.parent_path());
    if (!r) return 0;
    const fs::path below = real.lexically_relative(r->work_tree);
    if (below.empty() || *below.begin() == "..") return 0;
    std::string prefix = git_text(below);
    prefix.push_back('/');
    return r->tracked.count_below(prefix);
  }

  // Every file tracked by the repository whose work tree is `dir`.
  static std::uint64_t in_work_tree(const platform::PathString& dir) {
    const auto real = platform::canonical_path(dir);
    auto t = real ? open_tracked(fs::path(*real)) : std::nullopt;
    return t ? t->paths.size() : 0;
  }

 private:
  struct Repository {
    fs::path work_tree;  // as libgit2 reports it, normally the directory holding ".git"
    Tracked tracked;
  };

  // The repository whose work tree holds `dir` (a real path), nearest first;
  // null for none.
  const Repository* containing(const fs::path& dir) {
    std::vector<fs::path> asked;
    const Repository* found = nullptr;
    for (fs::path d = dir;; d = d.parent_path()) {
      auto known = dirs_.find(d.native());
      if (known != dirs_.end()) {
        found = known->second;
        break;
      }
      asked.push_back(d);
      std::error_code ec;
      if (fs::exists(fs::symlink_status(d / ".git", ec))) {
        // A ".git" that names no readable repository is passed over, as git does.
        if (auto t = open_tracked(d)) {
          repos_.push_back(std::make_unique<Repository>());
          Repository& r = *repos_.back();
          // libgit2's text ends in '/' (kept after a drive, "C:/"); not
          // lexically_normal(), which on Windows folds the "//" of a share.
          std::string text = t->work_tree;
          if (text.size() > 1 && text.back() == '/' && text[text.size() - 2] != ':') {
            text.pop_back();
          }
          r.work_tree = fs::path(std::u8string(text.begin(), text.end())).make_preferred();
          r.tracked = std::move(*t);
          found = &r;
          break;
        }
      }
      if (d == d.parent_path() || d.empty()) break;
    }
    for (const fs::path& d : asked) dirs_.emplace(d.native(), found);
    return found;
  }

  fs::path root_;
  platform::PathString root_text_;
  std::map<platform::PathString, const Repository*> dirs_;
  std::vector<std::unique_ptr<Repository>> repos_;
};

}  // namespace

std::vector<std::uint64_t> count_tracked(
    const platform::PathString& root, const std::vector<platform::PathString>& found,
    const std::vector<std::vector<platform::PathString>>& work_trees) {
  if (found.empty()) return {};
  Library library;
  Counter counter(root);
  std::vector<std::uint64_t> counts(found.size(), 0);
  for (std::size_t i = 0; i < found.size(); ++i) {
    counts[i] = counter.in_containing(found[i]);
    if (i < work_trees.size()) {
      for (const auto& w : work_trees[i]) counts[i] += Counter::in_work_tree(w);
    }
  }
  return counts;
}

}  // namespace trovella::engine
