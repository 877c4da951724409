/*
 * Appends one JSON line per cleanup to a log in the state folder, adds the log up again, and takes
 * the lock that keeps cleanups apart. append_history makes and opens the folder, then writes what
 * history_line built; read_history splits the text at newlines and sums one field of the lines
 * that parse. Writer and reader agree only through the key names and the one-line layout. Trouble
 * with the folder, the file or the lock comes back as text for the caller to show.
 */
#include "engine/history.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/walk/sizes.h"

namespace trovella::engine {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kHistoryCap = std::size_t{64} << 20;

// The indent of -1 keeps a value on one line, with newlines inside strings escaped, which is what
// lets read_history split at '\n'. The replace handler puts U+FFFD for bytes that are not UTF-8;
// the default one would throw on such a path.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string history_line(const HistoryEntry& entry) {
  Json j;
  j["time"] = entry.time;
  j["root"] = entry.root;
  j["paths"] = entry.paths;
  j["freed_bytes"] = entry.report.freed_bytes;
  j["freed_disk_bytes"] = entry.report.freed_disk_bytes;
  j["removed"] = entry.report.ok;
  Json failed = Json::array();
  for (const DeleteFailure& f : entry.report.failed) {
    Json e;
    e["path"] = f.path;
    e["error"] = f.error;
    e["code"] = f.code;
    failed.push_back(std::move(e));
  }
  j["failed"] = std::move(failed);
  return dump(j) + "\n";
}

std::optional<std::string> append_history(const HistoryEntry& entry,
                                          const std::optional<platform::PathString>& folder) {
  const std::optional<platform::PathString> at = folder ? folder : platform::state_folder();
  if (!at) return "no history kept: no state folder is known (set HOME or XDG_STATE_HOME)";
  platform::PathString file = *at;
  platform::join_path(file, platform::to_native(kHistoryFile));
  const std::string where = platform::to_text_lossy(file);
  // An Error tests true when there is one, so each of these branches is the failure.
  if (const platform::Error e = platform::make_folders(*at)) {
    return "cannot record the cleanup in " + where + ": " + e.text();
  }
  // The state folder itself may be a link; the file is then reached by name through this handle.
  const platform::Outcome<platform::Dir> dir = platform::open_dir(*at, platform::Follow::kYes);
  if (!dir) return "cannot record the cleanup in " + where + ": " + dir.error().text();
  if (const platform::Error e =
          platform::append_to_file(*dir, platform::to_native(kHistoryFile), history_line(entry))) {
    return "cannot record the cleanup in " + where + ": " + e.text();
  }
  return std::nullopt;
}

HistorySummary read_history(const std::optional<platform::PathString>& folder) {
  HistorySummary summary;
  const std::optional<platform::PathString> at = folder ? folder : platform::state_folder();
  if (!at) return summary;
  platform::PathString file = *at;
  platform::join_path(file, platform::to_native(kHistoryFile));
  const std::string where = platform::to_text_lossy(file);
  const platform::Outcome<platform::Dir> dir = platform::open_dir(*at, platform::Follow::kYes);
  if (!dir) {
    // Before the first cleanup there is no folder, and perhaps a folder but no file: both give
    // zeros without a warning.
    if (dir.error().kind() != platform::ErrorKind::kNotFound) {
      summary.warning = "cannot read " + where + ": " + dir.error().text();
    }
    return summary;
  }
  const platform::Outcome<std::string> text =
      platform::read_small_file(*dir, platform::to_native(kHistoryFile), kHistoryCap);
  if (!text) {
    if (text.error().kind() != platform::ErrorKind::kNotFound) {
      summary.warning = "cannot read " + where + ": " + text.error().text();
    }
    return summary;
  }
  std::uint64_t bad = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // For "a\nb" the first pass takes "a" and leaves "b"; the second finds no newline, takes "b"
    // and leaves nothing, so a last line without its newline is still read.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    // With false as the third argument a bad line gives a discarded value instead of an exception.
    // The order of the tests matters: [] on a const object needs the key to be there. A
    // freed_bytes of -5, 1.5 or "7" counts as bad.
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("freed_bytes") ||
        !j["freed_bytes"].is_number_unsigned()) {
      ++bad;
      continue;
    }
    summary.freed_bytes =
        platform::add_sizes(summary.freed_bytes, j["freed_bytes"].get<std::uint64_t>());
    ++summary.cleanups;
  }
  if (bad > 0) {
    summary.warning = std::to_string(bad) + (bad == 1 ? " line" : " lines") + " of " + where +
                      " could not be read and " + (bad == 1 ? "was" : "were") + " skipped";
  }
  return summary;
}

CleanLock hold_clean_lock(const std::optional<platform::PathString>& folder) {
  CleanLock lock;
  const std::optional<platform::PathString> at = folder ? folder : platform::state_folder();
  if (!at) {
    lock.warning = "runs at once are not kept apart: no state folder is known";
    return lock;
  }
  const std::string where = platform::to_text_lossy(*at);
  if (const platform::Error e = platform::make_folders(*at)) {
    lock.warning = "runs at once are not kept apart: " + where + ": " + e.text();
    return lock;
  }
  const platform::Outcome<platform::Dir> dir = platform::open_dir(*at, platform::Follow::kYes);
  // A folder that did not open is turned into a failed lock, so that one check below reports both.
  platform::Outcome<platform::UniqueHandle> held =
      dir ? platform::hold_lock(*dir, platform::to_native("clean.lock"))
          : platform::Outcome<platform::UniqueHandle>(dir.error());
  if (!held) {
    lock.warning = "runs at once are not kept apart: " + where + ": " + held.error().text();
    return lock;
  }
  // Moved out to the caller, since the lock would end with this local handle.
  lock.held = std::move(*held);
  return lock;
}

std::string to_json(const HistorySummary& summary) {
  Json j;
  j["freed_bytes"] = summary.freed_bytes;
  j["cleanups"] = summary.cleanups;
  j["warning"] = summary.warning;
  return dump(j);
}

}  // namespace trovella::engine
