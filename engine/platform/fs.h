// The one seam between the engine and the operating system's file system.
//
// Everything here works relative to open directory handles, so that a path
// swapped for a link half-way cannot redirect a walk or a removal, and trees
// deeper than the system's path limit are handled. This header includes no
// operating-system header; fs_posix.cc and remove_posix.cc implement it on
// Linux, fs_windows.cc and remove_windows.cc on Windows (with hidden_*.cc and
// remove_internal.h, removal's part). It declares only what a port
// implements: the walks and policies built on it are in engine/walk/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// What a failure means to portable code, whatever system gave it.
enum class ErrorKind : std::uint8_t {
  kNone,          // no failure
  kNotFound,      // the entry is not there (any more)
  kNotDirectory,  // it is no directory (a file, a device...)
  kLink,          // it is a link (symbolic link, junction), not followed
  kMountPoint,    // it is a mount point or lies on another device, not crossed
  kChanged,       // a directory is no longer the one noted
  kBusy,          // in use by the system (a file-system root, a mount)
  kInUse,         // held by another program (a sharing violation on Windows)
  kDenied,        // permission denied
  kExhausted,     // no descriptor (handle) free, even after waiting for one
  kUnchecked,     // whether it is a mount point cannot be told here: not crossed
  kOther,         // anything else: I/O, a bad name...
};

// The one shape in which a failure crosses this seam: its kind, which
// portable code tests, and the system's own code, kept for the text. Each
// platform makes it in one place (Error::native) from its own codes, so a
// kind never contradicts its code: there is no other way to make one.
class Error final {
 public:
  Error() = default;  // no failure
  // The failure the system reported as `code` (0: none), its kind read from the code.
  [[nodiscard]] static Error native(ErrorCode code);
  // The platform's failure of `kind`, for what the seam finds by itself;
  // its kind is always `kind`, and native(of(kind).code()) gives it back.
  [[nodiscard]] static Error of(ErrorKind kind);

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] ErrorCode code() const { return code_; }
  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  // The system's message for the code + " (os error N)"; for kUnchecked,
  // what could not be told and why.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, ErrorCode code) : kind_(kind), code_(code) {}

  ErrorKind kind_ = ErrorKind::kNone;
  ErrorCode code_ = 0;
};

// A value, or the Error that kept a seam call from giving one.
template <class T>
class [[nodiscard]] Outcome final {
 public:
  Outcome(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as a return value
  Outcome(Error error) : error_(error) {}         // NOLINT: implicit; `error` is a failure
  [[nodiscard]] bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return error_; }
  [[nodiscard]] T& operator*() & { return value_; }
  [[nodiscard]] const T& operator*() const& { return value_; }
  [[nodiscard]] T&& operator*() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error error_;
};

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
  // Gives up the handle held, unclosed.
  [[nodiscard]] std::intptr_t release() { return std::exchange(handle_, kInvalid); }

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
  // Whether it is the root of a mount (bind mounts included), as the stat of
  // its own handle told: 0 no, 1 yes, 2 not told there (POSIX; see crossing()).
  std::uint8_t mount_root_ = 0;
  // The id of the mount it lies on, asked of its own handle; -1 when none
  // was asked or none answered (POSIX).
  std::int64_t mount_id_ = -1;
  // Its file system gives all its directories one device (no subvolumes), so
  // a subdirectory opened without crossing a mount lies on this device.
  bool one_device_ = false;
  // A listing has read from the handle: the next must start over. A Dir is
  // listed by one thread at a time.
  mutable bool listed_ = false;
  // Windows: its file system refused listings with file ids (some network
  // shares), so it and the directories opened below it are listed without.
  mutable bool plain_listing_ = false;
};

// What identifies a directory on its system while it exists.
struct DirId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const DirId&, const DirId&) = default;
};

// The identity of an open directory; nullopt when it cannot be examined.
[[nodiscard]] std::optional<DirId> dir_id(const Dir& dir);

// What tells a scan's root apart from a folder made again in its place,
// which may get the same device and inode back (ext4 hands a freed inode
// out again at once): its DirId and what else the system gives of it. A
// part the system does not give is left out; one made from a DirId alone
// (the old text of a root_id) holds nothing else.
struct RootId {
  RootId() = default;
  RootId(DirId id) : dir(id) {}             // NOLINT: implicit, an identity without further parts
  DirId dir;                                // what dir_id() gives
  std::optional<std::uint64_t> birth;       // creation time: statx's btime in ns since 1970
                                            // (POSIX), the creation FILETIME (Windows)
  std::optional<std::uint64_t> generation;  // the inode's generation (POSIX, FS_IOC_GETVERSION)
  std::optional<std::uint64_t> volume;      // the 64-bit volume serial number (Windows)
  // The 128-bit file id (Windows, FILE_ID_INFO), high half first.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id;
  friend bool operator==(const RootId&, const RootId&) = default;
};

// The identity of an open directory as a scan's root; nullopt when it
// cannot be examined.
[[nodiscard]] std::optional<RootId> root_identity(const Dir& dir);

enum class Follow : std::uint8_t { kNo, kYes };

// Whether a directory opened from another lies past a boundary that no walk
// crosses: another device (a mount, a btrfs subvolume) or the root of a
// mount (bind mounts included). kCannotTell where nothing answers for the
// open directory: it is never entered then either (Error::of(kUnchecked)).
enum class Crossing : std::uint8_t { kNo, kYes, kCannotTell };

// The one boundary question, asked of the two open handles only, never of a
// name looked up again: `child` was opened from `parent`, by one name.
// Every walk asks it (discovery, measuring, a cleanup's resolution and its
// removal), through open_subdir and plain_subdir_id or directly.
[[nodiscard]] Crossing crossing(const Dir& child, const Dir& parent);

// Opens the directory at `path`; with Follow::kNo a link at `path` itself is
// not followed (the open fails with kLink or kNotDirectory).
[[nodiscard]] Outcome<Dir> open_dir(const PathString& path, Follow follow);

// Opens the subdirectory `name` of `parent` without following a link and
// without crossing a mount (another device than the parent, or the root of a
// bind mount). Fails with kLink for a link, kMountPoint for a mount point,
// kNotDirectory for anything else that is no directory, or the system's
// own error. Where the system gives no way to tell the root of a bind mount
// from a plain directory (no statx, no name_to_handle_at, no /proc), it fails
// with kUnchecked rather than guess.
[[nodiscard]] Outcome<Dir> open_subdir(const Dir& parent, PathView name);

// Opens the directory `name` of `parent` only to look names up in it and
// open what lies there: search permission is enough (a directory above a
// scanned root need not be listable), and a mount point is entered. With
// Follow::kNo a link at `name` is not followed (the open fails).
[[nodiscard]] Outcome<Dir> open_lookup_dir(const Dir& parent, PathView name, Follow follow);

// The content of the regular file `name` in `dir` when it is at most `cap`
// bytes long. The file is opened without following a link and without
// blocking (a FIFO or a device never stalls the caller), checked on the open
// handle to be a regular file no longer than `cap`, and read through that
// handle only, never past `cap` bytes, whatever happens to the file
// meanwhile.
[[nodiscard]] Outcome<std::string> read_small_file(const Dir& dir, PathView name, std::size_t cap);

// The identity of `name` in `parent` when it is a real directory on the
// parent's device and no mount point (what open_subdir would open). Fails
// with kLink, kNotDirectory, kMountPoint (another device, or the root of a
// mount), kUnchecked (see open_subdir) or the system's error (kDenied for a
// parent that can be listed but not searched). Nothing is left open.
[[nodiscard]] Outcome<DirId> plain_subdir_id(const Dir& parent, PathView name);

// How many directories one walk may hold open at once, from the process's
// descriptor limit (raised to its hard limit first; a generous constant on
// Windows, where handles are not scarce). Walks deeper than this close their
// shallower levels and reopen them (see DirStack).
[[nodiscard]] std::size_t descriptor_budget();

// Descriptors the process can still open: descriptor_budget() less those
// open now.
[[nodiscard]] std::size_t descriptors_free();

// The processors this process may run on, at least 1: the ones its
// affinity allows (what `taskset` or a container's cpuset leaves it), fewer
// where a CPU quota caps it (a cgroup's cpu.max on Linux, a job's CPU rate
// on Windows; a quota of 1.5 processors counts as 2). Every pool, walk and
// helper count is sized from this, not from the machine's processors.
[[nodiscard]] unsigned processors_usable();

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
  // Last change of its status (ctime; on Windows the change time), whole
  // seconds: a file moved, or given back an old modification time, says
  // "now" here.
  std::int64_t changed = 0;
};

// The same for an open directory itself; nullopt when it cannot be examined.
[[nodiscard]] std::optional<EntryInfo> dir_info(const Dir& dir);

// The last modification (whole seconds since the Unix epoch) of the entry
// `name` of `dir`, whatever it is; a link itself is not followed. One stat
// on POSIX (nothing opened), an open for attributes only on Windows.
[[nodiscard]] Outcome<std::int64_t> entry_modified(const Dir& dir, PathView name);

// Creates `name` in `dir` as a new, empty regular file, never through a
// link; fails (the system's "exists" error) when anything is there already.
[[nodiscard]] Error create_empty_file(const Dir& dir, PathView name);

// Removes the entry `name` of `dir` when, and only when, it is an empty
// regular file: true once removed; false, leaving it as it is, when it is
// anything else (a link, never followed, a FIFO or device, never opened for
// reading, a folder, a file that holds something).
[[nodiscard]] Outcome<bool> remove_empty_file(const Dir& dir, PathView name);

// The folder of this user's program state: $XDG_STATE_HOME/trovella (an
// absolute one; else ~/.local/state/trovella) on POSIX,
// %LOCALAPPDATA%\com.trovella.app on Windows; nullopt when the environment
// names none.
[[nodiscard]] std::optional<PathString> state_folder();

// Makes the folder `path` with the folders missing above it, each for the
// user alone (0700 on POSIX); none when it is a folder already.
[[nodiscard]] Error make_folders(const PathString& path);

// Appends `text` to the file `name` of `dir` in one write, making it (for
// the user alone) when it is missing: opened to append only, never through
// a link, never truncated, and never written unless it is a regular file.
[[nodiscard]] Error append_to_file(const Dir& dir, PathView name, std::string_view text);

// Waits until this process holds the lock of the file `name` of `dir` (made,
// for the user alone, when missing; never through a link), held until the
// handle given back is closed: one holder at a time among all processes.
[[nodiscard]] Outcome<UniqueHandle> hold_lock(const Dir& dir, PathView name);

// Reads the entries of one open directory from its beginning (whatever an
// earlier reader of the same Dir read), "." and ".." left out, in the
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
  // The error that ended the listing early; none when it ended normally.
  [[nodiscard]] const Error& error() const { return error_; }
  // One stat of the entry just returned by next(); fails when it vanished
  // or cannot be examined.
  [[nodiscard]] Outcome<EntryInfo> info(const Entry& entry);

  struct Buffer;  // listing buffer: reused per thread on POSIX, one per reader on Windows

 private:
  const Dir& dir_;
  Buffer* buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  Error error_;
};

// What a cleanup refused by itself, or met and left, beside the system's
// errors: each is worded once, by the cleanup's caller.
enum class Refusal : std::uint8_t {
  kNone,
  kNulInPath,       // the path, or the scan's root, holds a NUL byte
  kEmptyPath,       // the path is empty (`error`: the system's code for that)
  kDots,            // the path ends in "." or ".." (`error`: the system's code for that)
  kFileSystemRoot,  // the path is a file-system root alone (`error`: kBusy)
  kOutsideRoot,     // not beneath the scan's root, or ".." below it
  kLinkOnTheWay,    // `name`, between the root and the path, is a link or a mount point
  kRootChanged,     // the directory at the root is not the one the scan walked
  kAmbiguous,       // `matches` entries of a parent are shown as `name`
  kMountPoint,      // a mount point met, never entered: `error` is why it was not removed
  kNoTrash,         // no trash can be had for it at `name` (`error`: why), untouched
  kTrashElsewhere,  // the trash at `name` is on another file system (`error`), untouched
};

// A process, as the user knows it (see holders.h).
struct Process {
  std::string name;  // the program's file name ("node.exe"); on Linux its command name
  std::uint32_t pid = 0;
  friend bool operator==(const Process&, const Process&) = default;
};

// What removing one tree did.
struct RemoveResult {
  // The system's error that stopped it; with a refusal, the one it is
  // worded by, if any.
  Error error;
  Refusal refusal = Refusal::kNone;
  std::string name;           // kLinkOnTheWay, kAmbiguous: the component, as text
  std::uint64_t matches = 0;  // kAmbiguous
  // Lengths of the regular files this call unlinked; when it failed, what
  // it removed before it stopped.
  std::uint64_t freed = 0;
  // The space the file system gave back for what this call removed, failed
  // or not: the blocks of each entry unlinked when it was its last name, and
  // of each directory removed.
  std::uint64_t freed_disk = 0;
  // An error of kind kInUse: the programs the system names as holding the
  // file it stopped at (Windows); empty when it names none.
  std::vector<Process> held_by{};
  // Entries that resisted their own removal (permission denied, immutable,
  // in use, a file mount point) while the rest of the tree went: how many,
  // and the first one, relative to the path, as text. `error` is then the
  // first one's.
  std::uint64_t resisted = 0;
  std::string first_resisting;
  [[nodiscard]] bool failed() const { return error || refusal != Refusal::kNone; }
};

// The platform's text for a path refused for holding a NUL byte.
[[nodiscard]] std::string nul_in_path_text();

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

// True for a character that separates path components ('/'; on Windows
// '\\' and '/').
[[nodiscard]] bool is_separator(PathString::value_type c);

// The length of the root at the start of `path`, 0 when it has none: "/"
// on POSIX; on Windows "C:\", "C:", "\", "\\server\share" and their "\\?\"
// forms.
[[nodiscard]] std::size_t root_length(PathView path);

// A native path or name as UTF-8 text: valid characters kept, each maximal
// invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_text_lossy(PathView native);

// The platform's text for an error code: system message + " (os error N)".
[[nodiscard]] std::string error_text(ErrorCode code);

// The calls of this seam a FaultHook is asked before.
enum class SeamCall : std::uint8_t {
  kOpenDir,        // open_dir; the name is the whole path
  kOpenSubdir,     // open_subdir, and so every reopening of a DirStack level
  kOpenLookupDir,  // open_lookup_dir
  kReadFile,       // read_small_file
  kList,           // a DirReader's first read; the name is empty
  kOpenToRemove,   // a removal opens an entry to remove or enter it
  kRemove,         // a removal unlinks (or marks for deletion) an entry
  kListWithIds,    // Windows: a listing's first read asks for entries with file ids
};

// A test's hand between two calls of this seam, as a file system wrapped by
// a test would be: before() runs on the calling thread before each call
// named above, and may change the tree (swap a directory for a link after
// it was listed and before it is opened) or return the error that call then
// fails with, without doing anything. Only tests install one.
class FaultHook {
 public:
  virtual ~FaultHook() = default;
  [[nodiscard]] virtual Error before(SeamCall call, PathView name) = 0;
  // True to have the listing give no type for the entry `name`, as some
  // file systems list, so that the reader must find it out itself.
  [[nodiscard]] virtual bool hide_type(PathView /*name*/) { return false; }
  // The error a listing ends with just before it would give the entry
  // `name`, as one that breaks off part-way does; none to give it.
  [[nodiscard]] virtual Error end_listing(PathView /*name*/) { return {}; }
};

// Installs `hook` for the whole process (nullptr: none); returns the one
// installed before.
FaultHook* set_fault_hook(FaultHook* hook);

}  // namespace trovella::platform
