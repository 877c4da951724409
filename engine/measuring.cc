// Measuring: each found directory opened again as discovery saw it and
// measured on oneTBB's pool.
#include "engine/measuring.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "engine/markers.h"
#include "engine/scan.h"
#include "engine/threads.h"
#include "engine/tracked.h"
#include "engine/walk/budget.h"
#include "engine/walk/paths.h"
#include "engine/walk/sizes.h"
#include "engine/walk/usage.h"

namespace trovella::engine {

using platform::path_components;

std::string kind_of(const PathString& path) {
  auto parts = path_components(path);
  if (parts.empty() || platform::is_root_component(parts.back())) return {};
  return platform::to_text_lossy(parts.back());
}

std::string project_of(const PathString& root, const PathString& path) {
  auto r = path_components(root);
  auto p = path_components(path);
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

Measuring::Measuring(const PathString& root, EventEmitter& emitter,
                     const platform::WalkBudget& budget, const std::atomic<bool>* stop)
    : root_(root),
      emitter_(emitter),
      stop_(stop),
      budget_(budget),
      wide_(static_cast<int>(std::min(budget.walks, thread_share().walks))),
      narrow_(static_cast<int>(std::min<std::size_t>(std::min(budget.walks, thread_share().walks),
                                                     platform::processors_usable()))) {}

Measuring::~Measuring() {
  close();
  drain();
  wait();
}

void Measuring::close() {
  for (Queue* q : {&wide_queue_, &narrow_queue_}) {
    {
      std::lock_guard<std::mutex> lock(q->mu);
      q->closed = true;
    }
    q->ready.notify_all();
  }
}

void Measuring::hand_over(Slot& slot, bool wide) {
  Queue& q = wide ? wide_queue_ : narrow_queue_;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    q.waiting.push_back(&slot);
  }
  q.ready.notify_one();
  if (q.started) return;
  q.started = true;
  // As many walkers as the arena has workers; the thread reserved for the
  // caller walks in finish(), once discovery is done.
  tbb::task_arena& arena = wide ? wide_ : narrow_;
  tbb::task_group& group = wide ? wide_group_ : narrow_group_;
  arena.execute([&] {
    for (int i = 1; i < arena.max_concurrency(); ++i) {
      group.run([this, &q] {
        {
          std::lock_guard<std::mutex> lock(q.mu);
          ++q.walking;
        }
        walk(q);
        bool last = false;
        {
          std::lock_guard<std::mutex> lock(q.mu);
          last = --q.walking == 0;
        }
        if (last) q.ready.notify_all();
      });
    }
  });
}

void Measuring::drain() {
  // This thread takes its share, then sleeps until the last walker under
  // way is done: waiting in oneTBB's scheduler would spin for the whole
  // tail. A walker that has not started yet (no worker took it; a forked
  // child has none) finds its queue empty, at once or in wait().
  for (Queue* q : {&narrow_queue_, &wide_queue_}) walk(*q);
  for (Queue* q : {&narrow_queue_, &wide_queue_}) {
    std::unique_lock<std::mutex> lock(q->mu);
    q->ready.wait(lock, [&] { return q->walking == 0; });
  }
}

void Measuring::walk(Queue& q) {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(q.mu);
      q.ready.wait(lock, [&] { return q.closed || !q.waiting.empty(); });
      if (q.waiting.empty()) return;
      slot = q.waiting.front();
      q.waiting.pop_front();
    }
    measure(*slot);
  }
}

void Measuring::wait() {
  narrow_.execute([&] { narrow_group_.wait(); });
  wide_.execute([&] { wide_group_.wait(); });
}

void Measuring::add(FoundDir found) {
  std::lock_guard<std::mutex> lock(add_mu_);
  Slot& slot = slots_.emplace_back();
  if (by_sequence_.size() <= found.sequence) by_sequence_.resize(found.sequence + 1, nullptr);
  by_sequence_[found.sequence] = &slot;
  slot.dir.in_hidden = found.in_hidden;
  slot.found = std::move(found);
  if (slot.found.parent && held_.load() < budget_.held_parents) {
    ++held_;
    slot.holds_parent = true;
  } else {
    slot.found.parent.reset();
  }
  hand_over(slot, slot.found.from_disk);
}

ScanReport Measuring::finish(std::uint64_t unreadable, const std::vector<std::size_t>& order) {
  std::vector<const Slot*> held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    total_ = slots_.size();
    total_known_ = true;
    held.swap(held_events_);
  }
  for (const Slot* slot : held) {
    if (stopping()) break;
    emit_size(*slot);
  }
  close();
  drain();
  wait();

  std::vector<PathString> found;
  std::vector<std::vector<PathString>> work_trees;
  std::vector<Slot*> kept;
  found.reserve(slots_.size());
  work_trees.reserve(slots_.size());
  // A stopped scan keeps only what was measured to the end: a partial
  // size is never shown.
  std::vector<Slot*> in_order;
  in_order.reserve(slots_.size());
  if (order.size() == slots_.size()) {
    for (const std::size_t sequence : order) in_order.push_back(by_sequence_.at(sequence));
  } else {
    for (Slot& slot : slots_) in_order.push_back(&slot);
  }
  for (Slot* at : in_order) {
    Slot& slot = *at;
    unreadable += slot.unreadable;
    if (!slot.measured) continue;
    kept.push_back(&slot);
    found.push_back(std::move(slot.found.path));
    work_trees.push_back(std::move(slot.work_trees));
  }
  // Out of descriptors: the scan fails; the git step would only wait again.
  if (exhausted()) return {};
  // After the sizes, so that the "size" events come as before. Kept after
  // a stop too: the count of tracked files is what warns before a cleanup.
  const std::vector<Tracked> tracked =
      tracked_ ? count_tracked(root_, found, work_trees) : std::vector<Tracked>(found.size());
  ScanReport report;
  report.dirs.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    kept[i]->dir.tracked = tracked[i].files;
    kept[i]->dir.tracked_unknown = tracked[i].unknown;
    note_activity(*kept[i], tracked[i].git_active);
    report.dirs.push_back(std::move(kept[i]->dir));
  }
  std::stable_sort(report.dirs.begin(), report.dirs.end(),
                   [](const CleanableDir& a, const CleanableDir& b) { return a.bytes > b.bytes; });
  for (const auto& d : report.dirs)
    report.total_bytes = platform::add_sizes(report.total_bytes, d.bytes);
  report.total_count = report.dirs.size();
  report.unreadable = unreadable;
  report.stopped = stopping();
  return report;
}

// The project's last activity: whichever is newest, the folder's own
// change or what shows the project in use; on a tie the folder itself.
void Measuring::note_activity(Slot& slot, std::int64_t git) {
  CleanableDir& d = slot.dir;
  d.active = d.newest;
  d.active_from = "folder";
  for (const auto& [at, from] :
       {std::pair{slot.project_file, "project file"},
        std::pair{slot.project_folder, "project folder"}, std::pair{git, "git"}}) {
    if (at > d.active) {
      d.active = at;
      d.active_from = from;
    }
  }
}

// The project around a found directory, from its parent (the project
// folder) as measuring reaches it anyway: the parent's own time and that of
// the project file beside it that vouched for it (not the folder's own name,
// which is what vouches for a name the user chose). Two stats.
void Measuring::note_project(Slot& slot, const platform::Dir& parent) {
  if (const auto own = platform::dir_info(parent)) slot.project_folder = own->modified;
  const std::string& marker = slot.found.marker;
  if (marker.empty()) return;
  const PathString file = platform::to_native(marker);
  if (file == slot.found.names.back()) return;
  if (const auto t = platform::entry_modified(parent, file)) slot.project_file = *t;
}

// The found directory, opened again as discovery saw it: from its parent
// (or by name from the start), without following a link or crossing a
// mount, and only if it is still the very directory discovery found.
platform::Outcome<platform::Dir> Measuring::open_found(Slot& slot) {
  FoundDir& f = slot.found;
  platform::Outcome<platform::Dir> dir = platform::Error::of(platform::ErrorKind::kOther);
  if (f.parent) {
    note_project(slot, *f.parent);
    dir = platform::open_subdir(*f.parent, f.names.back());
    f.parent.reset();
    --held_;
  } else {
    const platform::Dir* at = f.start.get();
    for (auto name = f.names.begin(); at && name != f.names.end(); ++name) {
      if (std::next(name) == f.names.end()) note_project(slot, *at);
      dir = platform::open_subdir(*at, *name);
      at = dir ? &*dir : nullptr;
    }
  }
  f.start.reset();
  if (dir && platform::dir_id(*dir) != std::optional<platform::DirId>(f.id)) {
    return platform::Error::of(platform::ErrorKind::kChanged);
  }
  return dir;
}

void Measuring::measure(Slot& slot) {
  if (stopping() || exhausted_.load(std::memory_order_relaxed)) return;
  CleanableDir& d = slot.dir;
  d.path = platform::to_text_lossy(slot.found.path);
  platform::Outcome<platform::Dir> start = open_found(slot);
  // Without its own date a record would claim to date from 1970.
  if (start && platform::dir_info(*start)) {
    // Looked for only where nothing beside vouched: one open, which fails
    // at once where there is no tag.
    d.marker = std::move(slot.found.marker);
    if (d.marker.empty() && has_cache_tag(*start)) d.marker = kCacheTag;
    static const PathString keep_mark = platform::to_native(kKeepMark);
    platform::DirUsage usage = platform::measure_tree(std::move(*start), slot.found.path,
                                                      budget_.walk_window, stop_, keep_mark);
    if (usage.exhausted) exhausted_ = true;
    if (usage.stopped || usage.exhausted) return;
    d.bytes = usage.bytes;
    d.disk_bytes = usage.disk_bytes;
    d.shared_bytes = usage.shared_bytes;
    d.newest = usage.newest;
    d.kept = slot.found.kept || usage.keep_mark;
    d.kind = kind_of(slot.found.path);
    d.project = project_of(root_, slot.found.path);
    slot.work_trees = std::move(usage.work_trees);
    slot.unreadable = usage.unreadable;
    slot.measured = true;
    // The git step comes once every folder is measured: until then, the
    // activity of the project around it.
    note_activity(slot, 0);
    // Shown at once, so that a long scan lists its folders as they come;
    // after a stop the page waits for the report alone.
    if (!stopping()) emit_dir(emitter_, kScanDir, d);
  } else if (start.error().kind() == platform::ErrorKind::kExhausted) {
    exhausted_ = true;
    return;
  } else if (start.error().kind() != platform::ErrorKind::kNotFound) {
    // Not gone, yet not what discovery saw or not readable: said, not shown.
    slot.unreadable = 1;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!total_known_) {
      held_events_.push_back(&slot);
      return;
    }
  }
  emit_size(slot);
}

void Measuring::emit_size(const Slot& slot) {
  // After a stop the page waits for the report alone.
  if (stopping()) return;
  const std::uint64_t done = done_.fetch_add(1) + 1;
  std::uint64_t bytes = bytes_.load();
  while (!bytes_.compare_exchange_weak(bytes, platform::add_sizes(bytes, slot.dir.bytes))) {
  }
  bytes = platform::add_sizes(bytes, slot.dir.bytes);
  ProgressEvent ev{"size", done, total_, slot.dir.path, total_, bytes};
  emit_progress(emitter_, kScanProgress, ev);
}

ScanReport measure_dirs(const PathString& root, std::vector<FoundDir> found,
                        EventEmitter& emitter) {
  Measuring measuring(root, emitter, platform::walk_budget());
  for (FoundDir& f : found) measuring.add(std::move(f));
  return measuring.finish(0);
}

}  // namespace trovella::engine
