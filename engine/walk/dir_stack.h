// The open directories of one deep walk, kept to a window of levels;
// portable, on the seam alone.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::platform {

// The open directories of one depth-first walk, from a start directory down.
// At most `window` levels below the start are held open; when the walk goes
// deeper, the shallowest of them is closed after noting its identity, and
// when the walk comes back to it, it is reopened by name from the deepest
// level still open, without following links or crossing mounts, and must
// have the identity noted: a directory swapped meanwhile is never entered.
// Each level keeps its own name, never its full path. One thread only.
class DirStack final {
 public:
  DirStack(Dir start, std::size_t window);
  // From a start shared with other work, which keeps it open.
  DirStack(std::shared_ptr<const Dir> start, std::size_t window);

  // Levels held, the start included (so at least 1).
  [[nodiscard]] std::size_t depth() const { return levels_.size(); }
  // Enters `child`, opened from the top level's directory, where it is named `name`.
  void push(Dir child, PathView name);
  // Leaves the top level; the start is never left.
  void pop();
  // The directory of `level` (0 is the start), reopened if it was closed;
  // fails when it cannot be reopened as the same directory (kChanged for
  // one swapped for another, or why it could not be opened). Shared so that
  // work started on it elsewhere can keep it open.
  [[nodiscard]] Outcome<std::shared_ptr<const Dir>> dir(std::size_t level);
  [[nodiscard]] PathView name(std::size_t level) const { return levels_[level].name; }
  // The path of `level` (at most depth() - 1), made from the start's own
  // path `start` and the names of the levels down to it.
  [[nodiscard]] PathString path_of_level(PathString start, std::size_t level) const;
  // Whether `level` is open now (dir() would not have to reopen it).
  [[nodiscard]] bool is_open(std::size_t level) const { return levels_[level].dir != nullptr; }
  // Gives the closed `level` its directory back, opened by the caller some
  // other way (removal on POSIX goes up through ".."); refused with
  // kChanged, and not kept, unless it has the identity noted when the level
  // was closed.
  [[nodiscard]] Error reopen_as(std::size_t level, Dir dir);

 private:
  struct Level {
    PathString name;
    std::shared_ptr<const Dir> dir;  // null while closed
    DirId id;                        // noted when closed
  };
  std::vector<Level> levels_;
  std::size_t window_;
  std::size_t open_ = 0;  // open levels below the start
  std::size_t hint_ = 1;  // no level below the start and above this one is open
};

}  // namespace trovella::platform
