// The record of cleanups: one JSON line per cleanup, the command line's
// `clean --yes` and the page's alike, in the user's state folder
// (platform::state_folder(), file kHistoryFile).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/records.h"

namespace trovella::engine {

inline constexpr char kHistoryFile[] = "history.jsonl";

// One cleanup: when (seconds since the Unix epoch), the scan's root, the
// paths asked for and what came of them.
struct HistoryEntry {
  std::int64_t time = 0;
  std::string root;
  std::vector<std::string> paths;
  DeleteReport report;
};

// Its line: {"time","root","paths","freed_bytes","freed_disk_bytes",
// "removed","failed":[{"path","error","code"}]} and a newline.
[[nodiscard]] std::string history_line(const HistoryEntry& entry);

// Appends the entry's line to the history file in `folder` (made when
// missing; nullopt: platform::state_folder()): opened to append only,
// never through a link, never truncated, never anything but a regular file.
// nullopt once written; else what went wrong, for a warning: the cleanup
// it records has happened all the same.
[[nodiscard]] std::optional<std::string> append_history(
    const HistoryEntry& entry, const std::optional<platform::PathString>& folder = std::nullopt);

// What the history holds: the bytes its cleanups freed and how many there
// were. A line that is not a cleanup's (a torn or edited one) is skipped
// and counted; a history that cannot be read (a link, no regular file, over
// 64 MiB) gives a warning and nothing; a missing one, nothing.
struct HistorySummary {
  std::uint64_t freed_bytes = 0;
  std::uint64_t cleanups = 0;
  std::string warning;  // "" when all was read
};
[[nodiscard]] HistorySummary read_history(
    const std::optional<platform::PathString>& folder = std::nullopt);

// One cleanup by rule at a time for this user: waits for the lock of
// "clean.lock" in the state folder (`folder`, else platform::state_folder()),
// held while `held` lives, so that a second run plans only once the first
// has removed what it planned. Where it cannot be had, `warning` says why
// and the run goes on without it.
struct CleanLock {
  platform::UniqueHandle held;
  std::string warning;
};
[[nodiscard]] CleanLock hold_clean_lock(
    const std::optional<platform::PathString>& folder = std::nullopt);

// {"freed_bytes","cleanups","warning"}.
[[nodiscard]] std::string to_json(const HistorySummary& summary);

}  // namespace trovella::engine
