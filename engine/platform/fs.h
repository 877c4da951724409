// The one seam between the engine and the operating system's file system.
//
// Everything here works relative to open directory handles, so that a path
// swapped for a link half-way cannot redirect a walk or a removal, and trees
// deeper than the system's path limit are handled. This header includes no
// operating-system header; fs_posix.cc implements it (fs_windows.cc later).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace trovella::platform {

// Paths in the platform's native form: bytes on POSIX, UTF-16 on Windows.
using PathString = std::filesystem::path::string_type;
using PathView = std::basic_string_view<PathString::value_type>;

enum class EntryType : std::uint8_t { kDirectory, kFile, kLink, kOther };

// An open directory. Owns its native handle; move-only.
class Dir final {
 public:
  Dir() = default;
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  [[nodiscard]] bool is_open() const { return handle_ >= 0; }

 private:
  friend class DirAccess;
  std::intptr_t handle_ = -1;
  std::uint64_t device_ = 0;
  bool mount_root_ = false;  // the root of a mount, bind mounts included
};

enum class Follow : std::uint8_t { kNo, kYes };

// Opens the directory at `path`; with Follow::kNo a link at `path` itself is
// not followed (the open fails). Returns a closed Dir on any failure.
[[nodiscard]] Dir open_dir(const PathString& path, Follow follow);

// Opens the subdirectory `name` of `parent` without following a link. Fails
// (closed Dir) for links, non-directories, mount points (another device than
// the parent, or the root of a bind mount) and errors.
[[nodiscard]] Dir open_subdir(const Dir& parent, PathView name);

// True when `name` in `parent` is a real directory and no mount point.
[[nodiscard]] bool is_plain_subdir(const Dir& parent, PathView name);

// One entry of a listing. `name` stays valid until the next call to next().
struct Entry {
  PathView name;
  EntryType type = EntryType::kOther;
};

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
  [[nodiscard]] int error() const { return error_; }
  // Logical length of a regular file entry just returned by next(); 0 when it
  // vanished or cannot be examined.
  [[nodiscard]] std::uint64_t file_length(const Entry& entry);

  struct Buffer;  // listing buffer, reused per thread

 private:
  const Dir& dir_;
  Buffer* buf_;  // per-thread buffer, not owned
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  int error_ = 0;
};

// Sum of the logical lengths of the regular files below `path`; links and
// mount points below the start are neither entered nor counted; unreadable
// entries are skipped. A link at `path` to a directory is followed; `path`
// naming a regular file gives its length; anything else gives 0.
[[nodiscard]] std::uint64_t dir_size(const PathString& path);

// Removes the directory tree at `path`, working only relative to open
// directory handles: a link to a directory at `path` itself is removed as a
// link, a link at any depth is removed without touching what it points to, a
// mount point is never entered (one at `path` fails with EBUSY, untouched).
// A regular file, or a link to one, fails with ENOTDIR and is left alone. Entries that vanish meanwhile count as removed. Returns the
// empty string on success, otherwise the text of the first error that
// stopped it (what was removed up to then stays removed).
[[nodiscard]] std::string remove_tree(const PathString& path);

// True when `path` (following links) is a directory.
[[nodiscard]] bool is_directory(const PathString& path);

// Appends `name` to `base` with the platform's separator; none is added
// after a part that already ends in one.
void join_path(PathString& base, PathView name);

// A native path or name as UTF-8 text: valid characters kept, each maximal
// invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string to_text_lossy(PathView native);

// The platform's text for an error code: system message + " (os error N)".
[[nodiscard]] std::string error_text(int code);

}  // namespace trovella::platform
