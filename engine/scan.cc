#include "engine/scan.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>

namespace trovella::engine {

namespace {

constexpr std::uint64_t kDiscoverEvery = 48;

// Components of a path, for comparing a found path with the root as
// components rather than text: empty parts (doubled or trailing separators)
// and interior "." parts do not count.
std::vector<PathView> components(const PathString& path) {
  std::vector<PathView> parts;
  PathView rest(path);
  bool first = true;
  if (!rest.empty() && rest.front() == '/') {
    parts.push_back(rest.substr(0, 1));
    rest.remove_prefix(1);
    first = false;
  }
  while (!rest.empty()) {
    std::size_t cut = rest.find('/');
    PathView part = rest.substr(0, cut);
    if (!part.empty() && !(part == "." && !first)) parts.push_back(part);
    first = false;
    if (cut == PathView::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return parts;
}

}  // namespace

std::vector<std::string> default_targets() {
  return {"node_modules", "target", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache",
          "dist",         "build",  ".next",       ".nuxt",         ".turbo",      ".parcel-cache",
          ".vite",        ".svelte-kit", "out",    ".gradle",       ".venv",       "venv",
          ".cache",       "coverage",    ".angular"};
}

std::string kind_of(const PathString& path) {
  auto parts = components(path);
  if (parts.empty() || parts.back() == "/") return {};
  return platform::to_text_lossy(parts.back());
}

std::string project_of(const PathString& root, const PathString& path) {
  auto r = components(root);
  auto p = components(path);
  std::size_t i = 0;
  while (i < r.size() && i < p.size() && r[i] == p[i]) ++i;
  std::string project;
  if (i < p.size()) project = platform::to_text_lossy(p[i]);
  if (i + 1 < p.size()) {
    project += '/';
    project += platform::to_text_lossy(p[i + 1]);
  }
  return project;
}

void discover_dirs(EventEmitter& emitter, const PathString& dir,
                   const std::vector<std::string>& names, std::vector<PathString>& found,
                   std::uint64_t& visited) {
  // An explicit stack instead of recursion: no depth limit. Each level holds
  // its open directory and the names of its subdirectories in listing order;
  // files are dropped at once.
  struct Level {
    platform::Dir dir;
    PathString path;
    std::string subdirs;  // names, each followed by a NUL
    std::size_t next = 0;
  };
  auto list = [](platform::Dir d, PathString path) {
    Level level{std::move(d), std::move(path), {}, 0};
    platform::DirReader reader(level.dir);
    platform::Entry e;
    while (reader.next(e)) {
      if (e.type != platform::EntryType::kDirectory) continue;
      level.subdirs.append(e.name);
      level.subdirs.push_back('\0');
    }
    return level;
  };

  std::vector<Level> stack;
  platform::Dir start = platform::open_dir(dir, platform::Follow::kYes);
  if (!start.is_open()) return;
  stack.push_back(list(std::move(start), dir));
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next >= top.subdirs.size()) {
      stack.pop_back();
      continue;
    }
    PathView name(top.subdirs.data() + top.next);
    top.next += name.size() + 1;

    bool match = std::any_of(names.begin(), names.end(),
                             [&](const std::string& n) { return PathView(n) == name; });
    PathString child_path = top.path;
    platform::join_path(child_path, name);
    if (match) {
      // A mount point counts as a link: neither reported nor entered.
      if (platform::is_plain_subdir(top.dir, name)) found.push_back(std::move(child_path));
      continue;
    }
    platform::Dir child = platform::open_subdir(top.dir, name);
    if (!child.is_open()) {
      // Vanished, denied, swapped for a link, or a mount point: not searched.
      // Only a denied directory still counts as entered.
      if (!platform::is_plain_subdir(top.dir, name)) continue;
    }
    ++visited;
    if (visited % kDiscoverEvery == 0) {
      ProgressEvent ev{"discover", 0, 0, platform::to_text_lossy(child_path), found.size(), 0};
      emit_progress(emitter, kScanProgress, ev);
    }
    if (child.is_open()) stack.push_back(list(std::move(child), std::move(child_path)));
  }
}

std::uint64_t dir_size(const PathString& path) { return platform::dir_size(path); }

ScanReport measure_dirs(const PathString& root, const std::vector<PathString>& found,
                        EventEmitter& emitter) {
  const std::uint64_t total = found.size();
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> bytes_so_far{0};
  std::vector<CleanableDir> slots(found.size());

  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, found.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          const PathString& p = found[i];
          CleanableDir d;
          d.bytes = platform::dir_size(p);
          d.path = platform::to_text_lossy(p);
          d.kind = kind_of(p);
          d.project = project_of(root, p);
          std::uint64_t my_done = done.fetch_add(1) + 1;
          std::uint64_t my_bytes = bytes_so_far.fetch_add(d.bytes) + d.bytes;
          ProgressEvent ev{"size", my_done, total, d.path, total, my_bytes};
          emit_progress(emitter, kScanProgress, ev);
          slots[i] = std::move(d);
        }
      },
      tbb::auto_partitioner());

  std::stable_sort(slots.begin(), slots.end(),
                   [](const CleanableDir& a, const CleanableDir& b) { return a.bytes > b.bytes; });
  ScanReport report;
  for (const auto& d : slots) report.total_bytes += d.bytes;
  report.total_count = slots.size();
  report.dirs = std::move(slots);
  return report;
}

Result<ScanReport> run_scan(EmitterPtr emitter, std::string root,
                            std::vector<std::string> targets) {
  PathString root_path = root;
  if (!platform::is_directory(root_path)) {
    return Result<ScanReport>::failure("目录不存在: " + root);
  }
  std::vector<std::string> names = targets.empty() ? default_targets() : std::move(targets);
  std::vector<PathString> found;
  std::uint64_t visited = 0;
  discover_dirs(*emitter, root_path, names, found, visited);
  return Result<ScanReport>::success(measure_dirs(root_path, found, *emitter));
}

}  // namespace trovella::engine
