// Which processes use a folder, on Linux: the user's own processes as /proc
// tells them (user_processes), the only ones whose links can be read there
// and the only ones worth naming: the user can restart them.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "engine/platform/holders.h"
#include "engine/platform/user.h"

namespace trovella::platform {

namespace {

// A link /proc gave that is a path of a file still there: not a file
// deleted meanwhile ("/x (deleted)"), not "socket:[...]" and the like.
bool live_path(const std::string& p) {
  constexpr std::string_view kDeleted = " (deleted)";
  return !p.empty() && p[0] == '/' && !p.ends_with(kDeleted);
}

}  // namespace

std::optional<ProcessSnapshot> ProcessSnapshot::take() {
  // /proc covered or absent (a chroot, a sandbox): nothing can be told.
  struct stat self {};
  if (stat("/proc/self/fd", &self) != 0) return std::nullopt;
  ProcessSnapshot snapshot;
  for (UserProcess& p : user_processes(true)) {
    Entry entry{{std::move(p.name), static_cast<std::uint32_t>(p.pid)}, {}};
    for (std::string* path : {&p.cwd, &p.exe}) {
      if (live_path(*path)) entry.paths.push_back(std::move(*path));
    }
    for (std::string& f : p.open_files) {
      if (live_path(f)) entry.paths.push_back(std::move(f));
    }
    if (!entry.paths.empty()) snapshot.entries_.push_back(std::move(entry));
  }
  std::sort(snapshot.entries_.begin(), snapshot.entries_.end(),
            [](const Entry& a, const Entry& b) { return a.process.pid < b.process.pid; });
  return snapshot;
}

std::vector<Process> ProcessSnapshot::inside(const PathString& path) const {
  if (entries_.empty()) return {};
  // The folder's parent resolved, its own name kept: the links /proc gives
  // are resolved paths, and a link at the path itself is not followed.
  PathString trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::filesystem::path p(trimmed);
  const PathString base = p.filename().native();
  if (base.empty() || base == "." || base == "..") return {};
  const PathString parent = p.has_parent_path() ? p.parent_path().native() : PathString(".");
  const std::optional<PathString> resolved = canonical_path(parent);
  if (!resolved) return {};
  PathString folder = *resolved;
  join_path(folder, base);
  std::vector<Process> found;
  for (const Entry& e : entries_) {
    const bool uses = std::any_of(e.paths.begin(), e.paths.end(), [&](const PathString& q) {
      return q.starts_with(folder) && (q.size() == folder.size() || q[folder.size()] == '/');
    });
    if (uses) found.push_back(e.process);
  }
  return found;
}

std::vector<Process> programs_holding(const PathString& /*path*/) {
  return {};
}

}  // namespace trovella::platform
