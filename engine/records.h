// The records that cross from the engine to the page, and their JSON form.
//
// JSON is compact, keys in declaration order, every key present, integers as
// plain digits, strings as UTF-8 with only quote, backslash and control
// characters escaped. Strings in these records are valid UTF-8 (paths go
// through to_text_lossy first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trovella::platform {
enum class ErrorKind : std::uint8_t;
}  // namespace trovella::platform

namespace trovella::engine {

struct CleanableDir {
  std::string path;
  std::string kind;
  std::string project;
  std::uint64_t bytes = 0;         // sum of file lengths, per name
  std::uint64_t disk_bytes = 0;    // space allocated to its files (each once) and folders
  std::uint64_t shared_bytes = 0;  // part of disk_bytes that other places still use
  std::int64_t newest = 0;         // newest change in it, seconds since the Unix epoch
  std::uint64_t tracked = 0;       // files in it that git tracks
  bool in_hidden = false;  // below a hidden or program folder inside the root: maybe a tool's own
  // A repository's index (or git directory) that has a say on it could not be
  // read: `tracked` may be short, and "none" is not known.
  bool tracked_unknown = false;
  // The file that vouches that a tool can rebuild it: a project file beside
  // it ("package.json"), "CACHEDIR.TAG" inside it, or, for a name the user
  // chose, the name itself; "" when nothing does (see markers.h).
  std::string marker;
  // The project's last activity, seconds since the Unix epoch: the newest
  // of `newest`, the modification of the project file beside it (`marker`),
  // of the folder holding it, and of the index, HEAD and logs/HEAD of the
  // git repository it lies in. `active_from` names the one that gave it:
  // "folder", "project file", "project folder" or "git".
  std::int64_t active = 0;
  std::string active_from{};
  // A keep mark (".trovella-keep", see markers.h) inside it or in a folder
  // from the root down to it: the age buttons and `clean` never take it.
  bool kept = false;
};

struct ScanReport {
  std::vector<CleanableDir> dirs;  // largest first; equal sizes in discovery order
  std::uint64_t total_bytes = 0;
  std::uint64_t total_count = 0;
  // Directories that could not be listed or measured (no permission, an I/O
  // error, a mount point or other device inside a found one): the figures
  // leave them out, and this says so. A found directory that could not be
  // measured at all is left out of `dirs` and counted here.
  std::uint64_t unreadable = 0;
  // Identifies the directory the scan walked (device and inode on Linux,
  // volume serial and file id on Windows) as one opaque text; a cleanup
  // given it back refuses to act on any other directory at the root's text.
  std::string root_id;
  bool stopped = false;  // stopped before its end: only the folders measured completely
  // Directories the search did not enter because they are mount points or
  // lie on another device (another disk, a btrfs subvolume): what lies on
  // them was not searched.
  std::uint64_t not_entered = 0;
};

struct ProgressEvent {
  std::string phase;  // "discover", "size" or "delete"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string current;
  std::uint64_t found = 0;
  std::uint64_t bytes_so_far = 0;
  // "delete" only: the space the file system gave back so far (see
  // DeleteReport::freed_disk_bytes); the scan's phases leave it out.
  std::optional<std::uint64_t> disk_so_far{};
};

// A running program that holds a folder being cleaned.
struct Holder {
  std::string name;  // its program's file name ("node.exe"), or on Linux its command name
  std::uint64_t pid = 0;
};

struct DeleteFailure {
  std::string path;
  std::string error;
  // Lengths of the regular files removed from the path before it stopped:
  // a folder partly removed says so (freed_bytes counts only whole ones).
  std::uint64_t removed_bytes = 0;
  // What stopped it, for a reader that words it itself: "denied",
  // "in_use", "not_found", "not_directory", "changed", "outside_root",
  // "root_changed", "mount_point", "ambiguous", "invalid_path",
  // "too_few_descriptors", "unchecked", "no_trash" (trash_dirs: no trash
  // could take it), or "other" (only `error` says more).
  std::string code{};
  // "in_use" on Windows: the programs the system names as holding the file
  // that could not be removed; empty when it names none.
  std::vector<Holder> held_by{};
  // Entries that resisted their own removal while the rest of the path went
  // (`error` is the first one's): that first one, relative to the path, and
  // how many in all. Left out of the JSON when nothing resisted.
  struct Blocked {
    std::string entry;
    std::uint64_t count = 0;
  };
  std::optional<Blocked> blocked{};
};

// A folder removed while processes of the user had their working
// directory, their program or open files inside it (Linux, which allows
// that): they may need a restart.
struct BusyPath {
  std::string path;
  std::vector<Holder> held_by;
};

struct DeleteReport {
  std::uint64_t freed_bytes = 0;
  std::uint64_t ok = 0;
  std::vector<DeleteFailure> failed;
  // Paths left untouched because the cleanup was stopped before them.
  std::uint64_t cancelled = 0;
  // The space the file system gave back, failed paths' part included: the
  // blocks of each file unlinked when it was its last name (a hard link into
  // a store elsewhere gives nothing) and of each directory removed.
  std::uint64_t freed_disk_bytes = 0;
  // Paths removed although in use, each with what used it; empty where
  // that cannot be told (no /proc), never a guess.
  std::vector<BusyPath> busy{};
};

// Why a scan failed, said just before its call fails with `text`, for a
// reader that words it itself.
struct ScanError {
  // "root_missing" (no folder there), "root_unreadable" (it cannot be
  // listed), "too_few_descriptors", "invalid_target" (a name that can never
  // be looked for).
  std::string code;
  std::string path;    // the root, or the name concerned
  std::string reason;  // root_unreadable: the code of why (see DeleteFailure::code); else ""
  std::string text;    // exactly the text the call fails with
};

// The code of a failure that the system's error of `kind` caused: a
// cleanup's (DeleteFailure::code), and the reason a scan's root could not
// be read (ScanError::reason).
[[nodiscard]] std::string error_code(platform::ErrorKind kind);

inline constexpr char kScanProgress[] = "scan-progress";
inline constexpr char kDeleteProgress[] = "delete-progress";
inline constexpr char kScanError[] = "scan-error";
// A found folder's record, as soon as it is measured (before the git step:
// its `tracked` and `tracked_unknown` come with the report only).
inline constexpr char kScanDir[] = "scan-dir";

[[nodiscard]] std::string to_json(const CleanableDir& dir);
[[nodiscard]] std::string to_json(const ScanReport& report);
[[nodiscard]] std::string to_json(const ProgressEvent& event);
[[nodiscard]] std::string to_json(const DeleteReport& report);
[[nodiscard]] std::string to_json(const ScanError& error);
// A JSON string value, for rejection texts.
[[nodiscard]] std::string json_string(const std::string& text);

}  // namespace trovella::engine
