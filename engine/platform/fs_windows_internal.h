// Internals shared by the Windows files of the file-system seam, and by the
// Windows tests; not part of the seam itself.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>

#include "engine/platform/fs.h"

namespace trovella::platform {

// The error open_subdir gives for a link (a symbolic link or junction) and
// for a mount point: what ELOOP and EXDEV are on POSIX.
inline constexpr ErrorCode kLinkError = 681;                     // ERROR_STOPPED_ON_SYMLINK
inline constexpr ErrorCode kMountError = ERROR_NOT_SAME_DEVICE;  // 17

// The code of a file that a program runs or has mapped, which cannot be
// marked for deletion while it does: the NTSTATUS itself
// (STATUS_CANNOT_DELETE), since its Win32 code is that of access denied.
// No Win32 code has the status's severity bits, so it is told apart.
inline constexpr ErrorCode kCannotDeleteCode = static_cast<ErrorCode>(0xC0000121u);

// What a listing's attributes and reparse tag make of an entry. A reparse
// point whose tag has the name-surrogate bit (symbolic links, junctions,
// volume mount points) is a link; so is one whose tag reads as 0, which is no
// valid tag: wine shows every reparse point so, a Linux symbolic link
// included, and a link never entered is the safe reading. A reparse point of
// another kind (a deduplicated or cloud file) is a file or directory by its
// attributes.
[[nodiscard]] constexpr EntryType classify(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (reparse_tag == 0 || (reparse_tag & 0x20000000u) != 0)) {
    return EntryType::kLink;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryType::kDirectory : EntryType::kFile;
}

// The form of `path` that the system opens without the classic MAX_PATH
// limit: absolute (relative, drive-relative and forward-slash spellings
// resolved as the system resolves them) behind the "\\?\" prefix. Empty when
// the path cannot be made absolute.
[[nodiscard]] PathString extended_path(const PathString& path);

// Opens `name` relative to the directory handle `parent` with NtCreateFile,
// never following a reparse point at `name`. `options` are NtCreateFile's
// create options beyond open-reparse-point and synchronous I/O. Returns the
// handle, or INVALID_HANDLE_VALUE with the Win32 error in `error`.
// `status` (optional) receives the NTSTATUS, which tells a delete-pending
// entry apart from a denied one.
HANDLE open_relative(HANDLE parent, PathView name, ACCESS_MASK access, ULONG options,
                     ErrorCode& error, LONG* status = nullptr);

// Attributes and reparse tag of an open handle; false when unreadable.
bool attribute_tag(HANDLE h, std::uint32_t& attributes, std::uint32_t& tag);

// How many names a file has, and its id (0 each when it cannot be told).
struct FileLinks {
  std::uint64_t links = 0;
  std::uint64_t file_id = 0;
};

// The names and id of the file `name` of the directory `dir`, asked by name
// relative to the directory without opening the file
// (NtQueryInformationByName with FileStatInformation, Windows 10 1709 and
// later), else by opening it for its attributes only.
[[nodiscard]] FileLinks file_links(HANDLE dir, PathView name);

// NtQueryInformationByName's shape. The port looks ntdll's up once; a test
// puts its own in its place where wine cannot answer (nullptr: none, as
// before 1709), and gets the one it replaced.
using StatByName = LONG(NTAPI*)(POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PVOID, ULONG, int);
StatByName set_stat_by_name(StatByName query);

// Gives the Windows files access to Dir's handle without exposing it in the header.
class DirAccess {
 public:
  static HANDLE handle(const Dir& d) { return reinterpret_cast<HANDLE>(d.handle_.get()); }
  static std::uint64_t device(const Dir& d) { return d.device_; }
  // Listed without file ids, as its file system wants (see DirReader).
  static bool plain_listing(const Dir& d) { return d.plain_listing_; }
  static void set_plain_listing(const Dir& d) { d.plain_listing_ = true; }
  // A directory opened below `parent`: on its volume, listed as it is.
  static Dir adopt_below(HANDLE h, const Dir& parent) {
    Dir d = adopt(h, parent.device_);
    d.plain_listing_ = parent.plain_listing_;
    return d;
  }
  // Takes ownership of `h` (INVALID_HANDLE_VALUE gives a closed Dir).
  static Dir adopt(HANDLE h, std::uint64_t device) {
    Dir d;
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return d;
    d.handle_.reset(reinterpret_cast<std::intptr_t>(h));
    d.device_ = device;
    return d;
  }
};

}  // namespace trovella::platform
