// Which running programs use a folder being cleaned: the seam's part for
// it. Linux removes a folder that a process runs from or has open, so a
// cleanup asks before each path and tells the user which processes may need
// a restart (holders_posix.cc, from /proc). Windows refuses to remove what
// is in use, so there the removal's own failure names the programs holding
// the file it could not remove (holders_windows.cc, the Restart Manager).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::platform {

// Where the processes of this user (this process aside) work, run from and
// have files open, as taken once for a whole cleanup.
class ProcessSnapshot final {
 public:
  // Nullopt where that cannot be told (no /proc; always on Windows): then
  // nothing is said, never a guess.
  [[nodiscard]] static std::optional<ProcessSnapshot> take();
  // The processes whose working directory, program or open files lie at
  // `path` or below it, in pid order. A link at `path` itself is not
  // followed: what lies at its target is not the folder removed.
  [[nodiscard]] std::vector<Process> inside(const PathString& path) const;

 private:
  struct Entry {
    Process process;
    std::vector<PathString> paths;  // absolute, links resolved
  };
  std::vector<Entry> entries_;
};

// The programs that the system says hold the file or folder `path` open
// (Windows: asked of the Restart Manager); empty when it names none or
// cannot be asked, and always on Linux.
[[nodiscard]] std::vector<Process> programs_holding(const PathString& path);

}  // namespace trovella::platform
