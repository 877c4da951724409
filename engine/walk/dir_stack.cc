// The window of open directories of a deep walk; portable, on the seam alone.
#include "engine/walk/dir_stack.h"

#include <algorithm>

namespace trovella::platform {

DirStack::DirStack(Dir start, std::size_t window)
    : DirStack(std::make_shared<const Dir>(std::move(start)), window) {}

DirStack::DirStack(std::shared_ptr<const Dir> start, std::size_t window)
    : window_(std::max<std::size_t>(window, 1)) {
  levels_.push_back(Level{PathString(), std::move(start), {}});
}

void DirStack::push(Dir child, PathView name) {
  levels_.push_back(Level{PathString(name), std::make_shared<const Dir>(std::move(child)), {}});
  ++open_;
  for (std::size_t i = hint_; open_ > window_ && i + 1 < levels_.size(); ++i) {
    Level& level = levels_[i];
    hint_ = i + 1;
    if (!level.dir) continue;
    // An identity that cannot be read matches nothing: the level then cannot
    // be reopened, which stops the walk there rather than guessing.
    level.id = dir_id(*level.dir).value_or(DirId{});
    level.dir.reset();
    --open_;
  }
}

void DirStack::pop() {
  if (levels_.size() <= 1) return;
  if (levels_.back().dir) --open_;
  levels_.pop_back();
  hint_ = std::min(hint_, levels_.size());
}

Outcome<std::shared_ptr<const Dir>> DirStack::dir(std::size_t level) {
  if (levels_[level].dir) return levels_[level].dir;
  std::size_t anchor = level;
  while (!levels_[--anchor].dir) {
  }
  // Down again by name from the deepest open ancestor (the start is always
  // open), keeping up to `window_` levels, the one asked for the deepest.
  const std::size_t keep_from = std::max(anchor + 1, level >= window_ ? level - window_ + 1 : 1);
  std::shared_ptr<const Dir> current = levels_[anchor].dir;
  for (std::size_t i = anchor + 1; i <= level; ++i) {
    Outcome<Dir> next = open_subdir(*current, levels_[i].name);
    if (!next) return next.error();
    if (dir_id(*next) != std::optional<DirId>(levels_[i].id)) return Error::of(ErrorKind::kChanged);
    current = std::make_shared<const Dir>(std::move(*next));
    if (i >= keep_from && !levels_[i].dir) {
      levels_[i].dir = current;
      ++open_;
    }
  }
  hint_ = std::min(hint_, keep_from);
  return levels_[level].dir;  // kept: keep_from <= level
}

Error DirStack::reopen_as(std::size_t level, Dir dir) {
  Level& l = levels_[level];
  if (l.dir) return {};
  if (dir_id(dir) != std::optional<DirId>(l.id)) return Error::of(ErrorKind::kChanged);
  l.dir = std::make_shared<const Dir>(std::move(dir));
  ++open_;
  hint_ = std::min(hint_, level);
  return {};
}

PathString DirStack::path_of_level(PathString start, std::size_t level) const {
  for (std::size_t i = 1; i <= level && i < levels_.size(); ++i) join_path(start, levels_[i].name);
  return start;
}

}  // namespace trovella::platform
