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

#include "engine/git/repository.h"
#include "engine/walk/budget.h"
#include "engine/walk/dir_stack.h"
#include "engine/walk/paths.h"

namespace trovella::engine {

namespace {

using git::git_dir_of;
using git::git_name;
using git::GitDir;
using git::opened_or_closed;
using git::Repository;
using git::repository;
using platform::Dir;
using platform::Follow;
using platform::PathString;
using platform::PathView;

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
        PathString path = dirs_.path_of_level(root_text_, level);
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
