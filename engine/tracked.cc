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

class Counter {
 public:
  // Files tracked below `dir` by the repository that contains it.
  std::uint64_t in_containing(const platform::PathString& dir) {
    fs::path p(dir);
    const fs::path raw_parent = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    auto found = parents_.find(raw_parent.native());
    if (found == parents_.end()) {
      // Canonical, as libgit2 reports work trees, so that the two compare.
      const auto parent = platform::canonical_path(raw_parent.native());
      Parent entry;
      if (parent) {
        entry.text = git_text(*parent);
        entry.repo = discover(entry.text);
      }
      found = parents_.emplace(raw_parent.native(), std::move(entry)).first;
    }
    const Tracked* t = found->second.repo;
    if (!t) return 0;
    std::string own = found->second.text;
    if (own.empty() || own.back() != '/') own.push_back('/');
    own += git_text(p.filename());
    own.push_back('/');
    if (own.compare(0, t->work_tree.size(), t->work_tree) != 0) return 0;
    return t->count_below(own.substr(t->work_tree.size()));
  }

  // Every file tracked by the repository whose work tree is `dir`.
  std::uint64_t in_work_tree(const platform::PathString& dir) {
    const auto path = platform::canonical_path(dir);
    git_repository* raw = nullptr;
    if (!path || git_repository_open_ext(&raw, git_text(*path).c_str(),
                                         GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
      return 0;
    }
    Repo repo(raw);
    auto t = read_tracked(repo.get());
    return t ? t->paths.size() : 0;
  }

 private:
  // The repository containing `dir`, read once per scan; null for none.
  const Tracked* discover(const std::string& dir) {
    git_buf buf = GIT_BUF_INIT;
    if (git_repository_discover(&buf, dir.c_str(), 0, nullptr) != 0) return nullptr;
    std::string git_dir(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    auto it = repos_.find(git_dir);
    if (it == repos_.end()) {
      git_repository* raw = nullptr;
      std::optional<Tracked> t;
      if (git_repository_open(&raw, git_dir.c_str()) == 0) {
        Repo repo(raw);
        t = read_tracked(repo.get());
      }
      it = repos_.emplace(git_dir, std::move(t)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  struct Parent {
    std::string text;  // canonical, as git text
    const Tracked* repo = nullptr;
  };
  std::map<platform::PathString, Parent> parents_;
  std::map<std::string, std::optional<Tracked>> repos_;
};

}  // namespace

std::vector<std::uint64_t> count_tracked(
    const std::vector<platform::PathString>& found,
    const std::vector<std::vector<platform::PathString>>& work_trees) {
  if (found.empty()) return {};
  Library library;
  Counter counter;
  std::vector<std::uint64_t> counts(found.size(), 0);
  for (std::size_t i = 0; i < found.size(); ++i) {
    counts[i] = counter.in_containing(found[i]);
    if (i < work_trees.size()) {
      for (const auto& w : work_trees[i]) counts[i] += counter.in_work_tree(w);
    }
  }
  return counts;
}

}  // namespace trovella::engine
