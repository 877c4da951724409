// The measuring walk: lengths, space on disk, sharing and age of a tree.
// Portable, on the seam alone.
#include "engine/walk/usage.h"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

#include "engine/walk/budget.h"
#include "engine/walk/dir_stack.h"
#include "engine/walk/name_list.h"
#include "engine/walk/sizes.h"

namespace trovella::platform {

namespace {

// Files with more than one name: counted on disk once, and shared when some
// of their names lie outside the tree.
struct MultiLink {
  std::uint64_t allocated = 0;
  std::uint64_t links = 0;
  std::uint64_t seen = 0;  // names met in the tree
};

}  // namespace

DirUsage measure_tree(Dir start, const PathString& start_path, std::size_t window,
                      const std::atomic<bool>* stop, const PathString& keep_mark) {
  DirUsage usage;
  // Looked at per directory and every 1024 entries of a long listing, so a
  // stop is seen within a few milliseconds on a warm cache.
  auto stopping = [&] {
    if (stop && stop->load(std::memory_order_relaxed)) usage.stopped = true;
    return usage.stopped;
  };
  std::unordered_map<std::uint64_t, MultiLink> multi;
  const PathString git = to_native(".git");

  // Modification and status change both: what was moved, copied with its
  // times or extracted into the tree keeps an old modification time, but
  // its status changed when it came.
  auto note_age = [&usage](const EntryInfo& info) {
    usage.newest = std::max({usage.newest, info.modified, info.changed});
  };
  // Lists one directory: files and links are measured and dated, the
  // subdirectories' names returned for the walk. Dates come from the stat
  // each entry gets anyway (a directory's from the stat of its own blocks).
  // A directory counts once as unreadable, whatever went missing of it.
  auto list = [&](const Dir& dir, bool& has_git, bool* keep = nullptr) {
    NameList pending;  // subdirectory names
    DirReader reader(dir);
    Entry e;
    bool missing = false;
    std::size_t seen = 0;
    while (reader.next(e)) {
      if (++seen % 1024 == 0 && stopping()) break;
      if (e.name == git) has_git = true;
      if (keep && e.name == keep_mark) *keep = true;
      if (e.type == EntryType::kDirectory) {
        pending.push_back(e.name);
        continue;
      }
      const Outcome<EntryInfo> got = reader.info(e);
      if (!got) {
        if (got.error().kind() != ErrorKind::kNotFound) missing = true;
        continue;
      }
      const EntryInfo& info = *got;
      note_age(info);
      // Every entry's blocks count on disk, as du counts them (a long
      // symbolic link holds a block of its own); only regular files have a
      // length.
      if (info.regular) usage.bytes = add_sizes(usage.bytes, info.length);
      if (info.links <= 1) {
        usage.disk_bytes = add_sizes(usage.disk_bytes, info.allocated);
        continue;
      }
      MultiLink& m = multi[info.file_id];
      if (m.seen++ == 0) {
        m.allocated = info.allocated;
        m.links = info.links;
        usage.disk_bytes = add_sizes(usage.disk_bytes, info.allocated);
      }
    }
    if (missing || reader.error()) ++usage.unreadable;
    return pending;
  };
  struct Level {
    NameList pending;
    NameList::Cursor next;
  };
  DirStack dirs(std::move(start), window);
  auto note_work_tree = [&] {
    usage.work_trees.push_back(dirs.path_of_level(start_path, dirs.depth() - 1));
  };

  std::vector<Level> stack;
  bool has_git = false;
  // A directory's own blocks (its listing) come back when it is removed, as
  // du counts them: one stat of each directory opened.
  const std::shared_ptr<const Dir> start_dir = *dirs.dir(0);  // the start is always open
  if (auto own = dir_info(*start_dir)) {
    note_age(*own);
    usage.disk_bytes = add_sizes(usage.disk_bytes, own->allocated);
  }
  stack.push_back(
      Level{list(*start_dir, has_git, keep_mark.empty() ? nullptr : &usage.keep_mark), {}});
  if (has_git) note_work_tree();
  while (!stack.empty() && !stopping() && !usage.exhausted) {
    Level& top = stack.back();
    PathView name;
    if (!top.pending.next(top.next, name)) {
      stack.pop_back();
      dirs.pop();
      continue;
    }
    const Outcome<std::shared_ptr<const Dir>> here = dirs.dir(dirs.depth() - 1);
    if (!here) {  // changed under us: what is left of it is not ours to count
      top.pending.clear();
      if (here.error().kind() == ErrorKind::kExhausted) usage.exhausted = true;
      continue;
    }
    Outcome<Dir> child = open_subdir(**here, name);
    if (!child) {
      // Gone, or a link (or no directory any more), is not ours to count; a
      // boundary is never entered, and the figures say they stop there, as
      // they do for what could not be opened.
      const ErrorKind why = child.error().kind();
      if (why == ErrorKind::kExhausted) usage.exhausted = true;
      if (why != ErrorKind::kNotFound && why != ErrorKind::kLink &&
          why != ErrorKind::kNotDirectory) {
        ++usage.unreadable;
      }
      continue;
    }
    has_git = false;
    if (auto own = dir_info(*child)) {
      note_age(*own);  // a folder moved in keeps its files' times, not its own
      usage.disk_bytes = add_sizes(usage.disk_bytes, own->allocated);
    }
    NameList pending = list(*child, has_git);
    dirs.push(std::move(*child), name);
    stack.push_back(Level{std::move(pending), {}});
    if (has_git) note_work_tree();
  }
  for (const auto& [id, m] : multi) {
    if (m.seen < m.links) usage.shared_bytes = add_sizes(usage.shared_bytes, m.allocated);
  }
  return usage;
}

std::uint64_t dir_size(const PathString& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec) return 0;
  if (std::filesystem::is_regular_file(status)) {
    const std::uintmax_t length = std::filesystem::file_size(path, ec);
    return ec ? 0 : length;
  }
  // A link at the start is followed to a directory (a link to a file is 0).
  Outcome<Dir> dir =
      open_dir(path, std::filesystem::is_symlink(status) ? Follow::kYes : Follow::kNo);
  if (!dir && dir.error().kind() == ErrorKind::kLink) dir = open_dir(path, Follow::kYes);
  return dir ? measure_tree(std::move(*dir), path, walk_budget().walk_window).bytes : 0;
}

}  // namespace trovella::platform
