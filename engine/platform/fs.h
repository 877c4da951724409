// The one seam between the engine and the operating system's file system.
//
// Everything here works relative to open directory handles, so that a path
// swapped for a link half-way cannot redirect a walk or a removal, and trees
// deeper than the system's path limit are handled. This header includes no
// operating-system header; fs_posix.cc and remove_posix.cc implement it on
// Linux, fs_windows.cc and remove_windows.cc on Windows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovella::platform {

// Paths in the platform's native form: bytes on POSIX, UTF-16 on Windows.
using PathString = std::filesystem::path::string_type;
using PathView = std::basic_string_view<PathString::value_type>;

// An operating-system error code (errno on POSIX, a system error code on
// Windows); 0 is success. error_text() is the one place that makes its text.
using ErrorCode = int;

// The error of a directory that is no longer the one a walk noted.
extern const ErrorCode kChangedError;

enum class EntryType : std::uint8_t { kDirectory, kFile, kLink, kOther };

// Owns one native handle (a descriptor on POSIX) and closes it on destruction
// and on move-assignment. The only type here with hand-written moves.
class UniqueHandle final {
 public:
  static constexpr std::intptr_t kInvalid = -1;
  UniqueHandle() = default;
  explicit UniqueHandle(std::intptr_t handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, kInvalid));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  [[nodiscard]] bool valid() const { return handle_ != kInvalid; }
  [[nodiscard]] std::intptr_t get() const { return handle_; }
  // Closes the handle held, if any, and holds `handle` instead.
  void reset(std::intptr_t handle = kInvalid);

 private:
  std::intptr_t handle_ = kInvalid;
};

// An open directory: its handle and where it lies. Move-only.
class Dir final {
 public:
  [[nodiscard]] bool is_open() const { return handle_.valid(); }

 private:
  friend class DirAccess;
  UniqueHandle handle_;
  std::uint64_t device_ = 0;
  bool mount_root_ = false;  // the root of a mount, bind mounts included
};

// What identifies a directory on its system while it exists.
struct DirId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const DirId&, const DirId&) = default;
};

// The identity of an open directory; nullopt when it cannot be examined.
[[nodiscard]] std::optional<DirId> dir_id(const Dir& dir);

enum class Follow : std::uint8_t { kNo, kYes };

// Opens the directory at `path`; with Follow::kNo a link at `path` itself is
// not followed (the open fails). Returns a closed Dir on any failure.
[[nodiscard]] Dir open_dir(const PathString& path, Follow follow);

// Opens the subdirectory `name` of `parent` without following a link and
// without crossing a mount (another device than the parent, or the root of a
// bind mount). On failure gives a closed Dir and, in `error`, why: ELOOP-like
// for a link, EXDEV-like for a mount point, ENOTDIR-like for anything else
// that is no directory, or the system's own error.
[[nodiscard]] Dir open_subdir(const Dir& parent, PathView name, ErrorCode* error = nullptr);

// True when `name` in `parent` is a real directory and no mount point.
[[nodiscard]] bool is_plain_subdir(const Dir& parent, PathView name);

// How many directories one walk may hold open at once, from the process's
// descriptor limit (raised to its hard limit first; a generous constant on
// Windows, where handles are not scarce). Walks deeper than this close their
// shallower levels and reopen them (see DirStack).
[[nodiscard]] std::size_t descriptor_budget();

// One entry of a listing. `name` stays valid until the next call to next().
struct Entry {
  PathView name;
  EntryType type = EntryType::kOther;
  bool hidden_attribute = false;  // the listing's hidden attribute (Windows; never set on POSIX)
};

// True when what lies below the directory entry belongs to the system or to
// an installed tool rather than to the user's own projects: a name that
// begins with "."; on Windows also the hidden attribute, and the system's
// program folders ("Program Files", "Program Files (x86)", "Windows").
[[nodiscard]] bool is_hidden_dir(const Entry& entry);

// What one stat of an entry tells (a link is not followed).
struct EntryInfo {
  bool regular = false;         // a regular file
  std::uint64_t length = 0;     // logical length of a regular file
  std::uint64_t allocated = 0;  // bytes allocated on disk for it
  std::uint64_t links = 1;      // names it has (1 from a Windows listing, which does not say)
  std::uint64_t file_id = 0;    // identifies it on its file system (the inode)
  std::int64_t modified = 0;    // last modification, whole seconds since the Unix epoch
};

// The same for an open directory itself; nullopt when it cannot be examined.
[[nodiscard]] std::optional<EntryInfo> dir_info(const Dir& dir);

// Reads the entries of one open directory, "." and ".." left out, in the
// order the file system lists them. A listing that reports an error ends
// (it is never retried); what was read before stays valid.
class DirReader final {
 public:
  explicit DirReader(const Dir& dir);
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // False at the end of the listing or after an error.
  [[nodiscard]] bool next(Entry& entry);
  // The error that ended the listing early, 0 when it ended normally.
  [[nodiscard]] ErrorCode error() const { return error_; }
  // Logical length of a regular file entry just returned by next(); 0 when it
  // vanished or cannot be examined.
  [[nodiscard]] std::uint64_t file_length(const Entry& entry);
  // One stat of the entry just returned by next(); false when it vanished or
  // cannot be examined.
  [[nodiscard]] bool info(const Entry& entry, EntryInfo& out);

  struct Buffer;  // listing buffer: reused per thread on POSIX, one per reader on Windows

 private:
  const Dir& dir_;
  Buffer* buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  ErrorCode error_ = 0;
};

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

  // Levels held, the start included (so at least 1).
  [[nodiscard]] std::size_t depth() const { return levels_.size(); }
  // Enters `child`, opened from the top level's directory, where it is named `name`.
  void push(Dir child, PathView name);
  // Leaves the top level; the start is never left.
  void pop();
  // The directory of `level` (0 is the start), reopened if it was closed;
  // nullptr, with the reason in `error`, when it cannot be reopened as the
  // same directory (gone, or swapped for another). Shared so that work
  // started on it elsewhere can keep it open.
  // The reference stays valid until the next push.
  [[nodiscard]] const std::shared_ptr<const Dir>& dir(std::size_t level,
                                                      ErrorCode* error = nullptr);
  [[nodiscard]] PathView name(std::size_t level) const { return levels_[level].name; }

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

// What the regular files below a directory hold, and how recent it is.
struct DirUsage {
  std::uint64_t bytes = 0;         // sum of the logical lengths, per name
  std::uint64_t disk_bytes = 0;    // space allocated to them, each file counted once
  std::uint64_t shared_bytes = 0;  // part of disk_bytes of files also named outside
  std::int64_t newest = 0;  // newest modification of the start and of the files and links below
  // Directories at or below the start that hold a ".git" entry: the work
  // trees of repositories inside.
  std::vector<PathString> work_trees;
  bool stopped = false;  // the walk was stopped before its end: the figures are partial
};

// The usage of the tree at `path`; links and mount points below the start
// are neither entered nor counted; unreadable entries are skipped. A link at
// `path` to a directory is followed; `path` naming a regular file gives its
// own figures; anything else gives zeros. Once `*stop` is set the walk ends
// soon after, with `stopped`.
[[nodiscard]] DirUsage dir_usage(const PathString& path, const std::atomic<bool>* stop = nullptr);

// dir_usage(path).bytes: the sum of the logical lengths of the regular files.
[[nodiscard]] std::uint64_t dir_size(const PathString& path);

// The walk behind dir_usage, from an open directory whose path is
// `start_path` (used only to name work trees). Portable, on the seam alone.
[[nodiscard]] DirUsage measure_tree(Dir start, const PathString& start_path,
                                    const std::atomic<bool>* stop = nullptr);

// How many measuring walks a scan runs at once: four per core, at most 64,
// since with a cold cache most of them wait for the disk. Each walk keeps
// its open directories to its share of descriptor_budget().
[[nodiscard]] std::size_t measuring_walks();

// What removing one tree did.
struct RemoveResult {
  std::string error;        // empty on success, else the first error that stopped it
  std::uint64_t freed = 0;  // lengths of the regular files this call unlinked
};

// Removes the directory tree that `path` names, working only relative to open
// directory handles: a link to a directory at `path` itself is removed as a
// link (freeing 0), a link at any depth is removed without touching what it
// points to, a mount point is never entered (one at `path` fails with EBUSY,
// untouched; on Windows a mount point is a junction, removed as a link). A
// regular file, or a link to one, fails with ENOTDIR (267 on Windows) and is
// left alone. Entries that vanish meanwhile count as removed (and free
// nothing).
//
// `path` is UTF-8 text as a scan reports it. A component holding U+FFFD is
// matched against every entry of its parent whose lossy text equals it: one
// match is used, none is "not found", several fail as ambiguous, untouched.
// With `root` (the root text of the scan that reported `path`), `path` must
// lie beneath it and is resolved below the open root without following links
// or crossing mounts; otherwise it fails untouched. Without `root`, leading
// components resolve as the kernel resolves them.
[[nodiscard]] RemoveResult remove_tree(const std::string& path,
                                       const std::optional<std::string>& root = std::nullopt);

// True when `path` (following links) is a directory.
[[nodiscard]] bool is_directory(const PathString& path);

// The absolute path of the existing `path` with every link resolved, in the
// form other libraries take (on Windows a drive or share path, never the
// "\\?\" form); nullopt when it cannot be resolved.
[[nodiscard]] std::optional<PathString> canonical_path(const PathString& path);

// Native form of UTF-8 text (bytes as they are on POSIX).
[[nodiscard]] PathString to_native(std::string_view utf8);

// Appends `name` to `base` with the platform's separator; none is added
// after a part that already ends in one.
void join_path(PathString& base, PathView name);

// The components of a path for comparing paths as components rather than
// text: a leading separator is a component of its own; empty parts (doubled
// or trailing separators) and "." parts after the first do not count.
[[nodiscard]] std::vector<PathView> path_components(PathView path);

// True for the component that path_components() gives for a path's root
// ("/" on POSIX; a drive or share root on Windows).
[[nodiscard]] bool is_root_component(PathView part);

// A native path or name as UTF-8 text: valid characters kept, each maximal
// invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_text_lossy(PathView native);

// The platform's text for an error code: system message + " (os error N)".
[[nodiscard]] std::string error_text(ErrorCode code);

}  // namespace trovella::platform
