// Removal of directory trees on Windows, relative to open handles only.
//
// Every entry is opened by name relative to its parent's handle without
// following a reparse point (NtCreateFile with open-reparse-point), and is
// removed through its own handle: a link is removed as the link, and a
// directory swapped for a link half-way can never lead the removal out of
// the tree. Names are unlinked at once where the file system allows it
// (POSIX semantics, read-only ignored); elsewhere the classic delete-on-close
// mark is used, which needs the read-only attribute cleared first.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/platform/fault_internal.h"
#include "engine/platform/fs.h"
#include "engine/platform/fs_windows_internal.h"
#include "engine/platform/holders.h"
#include "engine/platform/remove_internal.h"
#include "engine/walk/resolve.h"

namespace trovella::platform {

namespace {

constexpr int kRemoveAttempts = 50;

constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);

// FileDispositionInformationEx (Windows 10 1607 and later; the flag to
// ignore the read-only attribute, 1809), spelt out: the headers offer it
// only to builds that target those versions, and older systems answer with
// an error. Set through NtSetInformationFile, whose status tells a file
// that a program runs or maps (STATUS_CANNOT_DELETE) from a denied one:
// the Win32 call gives error 5 for both.
constexpr auto kDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr ULONG kDispositionDelete = 0x1, kDispositionPosix = 0x2,
                kDispositionIgnoreReadOnly = 0x10;
constexpr LONG kStatusCannotDelete = static_cast<LONG>(0xC0000121);

// What a sharing violation or a file in use gives: tried again, and if it
// lasts, worded as in use.
bool in_use(ErrorCode e) {
  return e == ERROR_SHARING_VIOLATION || e == kCannotDeleteCode;
}

// Sets the disposition `info` of class `cls`; 0 or the error.
ErrorCode set_disposition(HANDLE h, FILE_INFORMATION_CLASS cls, void* info, ULONG size) {
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = NtSetInformationFile(h, &io, info, size, cls);
  if (st >= 0) return 0;
  if (st == kStatusCannotDelete) return kCannotDeleteCode;
  return static_cast<ErrorCode>(RtlNtStatusToDosError(st));
}

// The entry is not there (any more): it counts as removed.
bool vanished(ErrorCode e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_BAD_NETPATH ||
         e == ERROR_BAD_NET_NAME || e == ERROR_DELETE_PENDING;
}

// The wait before attempt `attempt` + 1 after a sharing violation or a
// directory not yet empty: a yield first, then sleeps growing by 2 ms up to
// 96 ms, about 2.3 s over all attempts. An antivirus scanner, the indexer or
// an editor's file watcher holds a file for tens of milliseconds; a few
// yields alone give up long before it lets go.
void wait_before_retry(int attempt) {
  const DWORD ms = static_cast<DWORD>(std::min(100, 2 * (attempt - 1)));
  if (ms == 0) {
    SwitchToThread();
  } else {
    Sleep(ms);
  }
}

// Opens `name` in `parent` for removal; sharing violations are tried again.
// A delete-pending entry gives ERROR_DELETE_PENDING.
HANDLE open_for_delete(HANDLE parent, PathView name, ACCESS_MASK extra, ErrorCode& err) {
  if (Error e = fault_before(SeamCall::kOpenToRemove, name)) {
    err = e.code();
    return INVALID_HANDLE_VALUE;
  }
  for (int attempt = 1;; ++attempt) {
    LONG status = 0;
    HANDLE h =
        open_relative(parent, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | extra,
                      0, err, &status);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (status == kStatusDeletePending) err = ERROR_DELETE_PENDING;
    if (err != ERROR_SHARING_VIOLATION || attempt >= kRemoveAttempts) return h;
    wait_before_retry(attempt);
  }
}

// Whether the read-only attribute is set; false when unreadable.
bool read_only(HANDLE h) {
  FILE_BASIC_INFO basic{};
  return GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
         (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Clears the read-only attribute; true when it was set and is now clear.
bool clear_read_only(HANDLE h) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    return false;
  }
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  // Times of 0 are left as they are.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Marks the open entry `name` for deletion: unlinked at once (POSIX
// semantics, read-only ignored), or, where the file system does not know
// that mark (errors 1, 50, 87; always under wine), deleted when the handle
// closes. Returns 0 or the system's code: kCannotDeleteCode for a file a
// program runs or maps.
ErrorCode mark_deleted(HANDLE h, PathView name) {
  if (Error e = fault_before(SeamCall::kRemove, name)) return e.code();
  ULONG ex = kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly;
  ErrorCode e = set_disposition(h, kDispositionInformationEx, &ex, sizeof ex);
  if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_PARAMETER) {
    return e;
  }
  BOOLEAN classic = TRUE;
  e = set_disposition(h, kDispositionInformation, &classic, sizeof classic);
  // The classic mark refuses a read-only entry with the status of one in
  // use; the user asked for it to go.
  if ((e == kCannotDeleteCode || e == ERROR_ACCESS_DENIED) && read_only(h)) {
    if (!clear_read_only(h)) return ERROR_ACCESS_DENIED;
    e = set_disposition(h, kDispositionInformation, &classic, sizeof classic);
  }
  return e;
}

// Removes the entry `name` of `parent` that is no directory (a file, or a
// link of any kind). `removed` tells whether this call removed it.
ErrorCode remove_entry(HANDLE parent, PathView name, bool& removed) {
  for (int attempt = 1;; ++attempt) {
    ErrorCode err = 0;
    HANDLE h = open_for_delete(parent, name, 0, err);
    if (h == INVALID_HANDLE_VALUE) return vanished(err) ? 0 : err;
    err = mark_deleted(h, name);
    CloseHandle(h);
    if (err == 0) {
      removed = true;
      return 0;
    }
    if (!in_use(err) || attempt >= kRemoveAttempts) return err;
    wait_before_retry(attempt);
  }
}

// The path of `name` in the open directory `dir` (of `dir` itself when
// `name` is empty), as the system resolved it: what the Restart Manager is
// asked about when a removal stops at a file in use.
PathString path_of(HANDLE dir, PathView name) {
  PathString out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(dir, out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    const bool fits = n < out.size();
    out.resize(n);
    if (fits) break;
  }
  if (!name.empty()) join_path(out, name);
  return out;
}

// Where a removal stopped at an entry in use: the entry's directory and its
// name, kept only when it stopped so (it is asked about only then).
struct InUseAt {
  PathString path;
  void note(ErrorCode err, HANDLE dir, PathView name) {
    if (in_use(err) && path.empty()) path = path_of(dir, name);
  }
};

struct Level {
  Dir dir;          // opened with delete access, removed through it
  PathString name;  // its name in the level above
  PendingDirs pending;
  int rmdir_attempts = 0;
  // Its entries left: those that resisted, and subdirectories holding some.
  // Not tried again when the directory is listed again.
  std::set<PathString> left{};
};

// Where the top level of `stack` lies, relative to the removed path.
PathString within(const std::vector<Level>& stack, std::size_t depth) {
  PathString out;
  for (std::size_t i = 1; i < depth; ++i) join_path(out, stack[i].name);
  return out;
}

// One pass over the level (see remove_pass): entries removed through handles
// opened relative to it; one that resists alone is noted and left, once.
ErrorCode pass(std::vector<Level>& stack, RemoveResult& result, InUseAt& at) {
  Level& level = stack.back();
  const HANDLE h = DirAccess::handle(level.dir);
  return remove_pass(
             level.dir, level.pending, result.freed, result.freed_disk,
             [h, &at, &level](PathView name, bool& removed) {
               if (level.left.count(PathString(name))) return Error();
               const ErrorCode err = remove_entry(h, name, removed);
               at.note(err, h, name);
               return Error::native(err);
             },
             [&](PathView name, const Error& error) {
               if (!resists_alone(error)) return false;
               note_resisting(result, within(stack, stack.size()), name, error);
               level.left.emplace(name);
               return true;
             })
      .code();
}

// Removes the contents of `top`, then `top` itself, depth first, with one
// open handle per level, counting what it frees into `result`. An entry
// that resists alone is left with the folders holding it, and the rest goes
// (`result.resisted`, the first one's error returned at the end); anything
// else stops the path at once.
ErrorCode remove_dir(Dir top, PathView top_name, RemoveResult& result, InUseAt& at) {
  std::vector<Level> stack;
  auto enter = [&](Dir dir, PathView name) {
    clear_read_only(DirAccess::handle(dir));
    stack.push_back(Level{std::move(dir), PathString(name), {}, 0});
    return pass(stack, result, at);
  };
  // An entry of the top level that resisted: noted, left.
  auto resisted = [&](PathView name, ErrorCode err) {
    if (!resists_alone(Error::native(err))) return false;
    note_resisting(result, within(stack, stack.size()), name, Error::native(err));
    stack.back().left.emplace(name);
    return true;
  };
  // The top level is left, holding what resisted: its parent keeps it too.
  auto leave_top = [&] {
    const PathString own_name = stack.back().name;
    stack.pop_back();
    if (!stack.empty()) stack.back().left.insert(own_name);
  };
  if (ErrorCode err = enter(std::move(top), top_name)) return err;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (PathString name; level.pending.take(name)) {
      if (level.left.count(name)) continue;
      ErrorCode err = 0;
      HANDLE h = open_for_delete(DirAccess::handle(level.dir), name, FILE_LIST_DIRECTORY, err);
      if (h == INVALID_HANDLE_VALUE) {
        if (vanished(err)) continue;
        at.note(err, DirAccess::handle(level.dir), name);
        if (resisted(name, err)) continue;
        return err;
      }
      std::uint32_t attributes = 0, tag = 0;
      if (!attribute_tag(h, attributes, tag)) {
        err = static_cast<ErrorCode>(GetLastError());
        CloseHandle(h);
        return err;
      }
      if (classify(attributes, tag) != EntryType::kDirectory) {
        // A link (or swapped since the listing): removed as it is, never followed.
        err = mark_deleted(h, name);
        CloseHandle(h);
        at.note(err, DirAccess::handle(level.dir), name);
        if (err && !resisted(name, err)) return err;
        continue;
      }
      if (ErrorCode e = enter(DirAccess::adopt(h, DirAccess::device(level.dir)), name)) return e;
      continue;
    }
    if (level.pending.more()) {
      if (ErrorCode err = pass(stack, result, at)) return err;
      continue;
    }
    if (!level.left.empty()) {
      leave_top();
      continue;
    }
    // Everything listed is gone: the directory goes through its own handle
    // (under the classic mark, when the handle closes).
    const std::optional<EntryInfo> own = dir_info(level.dir);  // its blocks, just before it goes
    const ErrorCode err = mark_deleted(DirAccess::handle(level.dir), level.name);
    if (err == 0) {
      if (own) result.freed_disk = add_sizes(result.freed_disk, own->allocated);
      stack.pop_back();
      continue;
    }
    // A folder below the path that will not go resists alone; the path's
    // own folder is its error.
    if (stack.size() > 1 && resists_alone(Error::native(err))) {
      at.note(err, DirAccess::handle(level.dir), {});
      note_resisting(result, within(stack, stack.size() - 1), level.name, Error::native(err));
      leave_top();
      continue;
    }
    if (err != ERROR_DIR_NOT_EMPTY || ++level.rmdir_attempts >= kRemoveAttempts) {
      at.note(err, DirAccess::handle(level.dir), {});
      return err;
    }
    // Entries appeared, or removed names have not vanished yet: list again.
    wait_before_retry(level.rmdir_attempts);
    if (ErrorCode e = pass(stack, result, at)) return e;
  }
  // Gone but for what resisted: the first one's error stands.
  return result.resisted > 0 ? result.error.code() : 0;
}

}  // namespace

const ResolveCodes kResolveCodes{ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_INVALID_NAME};

std::string nul_in_path_text() {
  return "strings passed to WinAPI cannot contain NULs";
}

RemoveResult remove_resolved(Dir parent, const PathString& base) {
  RemoveResult result;
  ErrorCode err = 0;
  InUseAt at;
  HANDLE h = open_for_delete(DirAccess::handle(parent), base, FILE_LIST_DIRECTORY, err);
  if (h == INVALID_HANDLE_VALUE) {
    at.note(err, DirAccess::handle(parent), base);
    result.error = Error::native(err);
    if (!at.path.empty()) result.held_by = programs_holding(at.path);
    return result;
  }
  std::uint32_t attributes = 0, tag = 0;
  if (!attribute_tag(h, attributes, tag)) {
    err = static_cast<ErrorCode>(GetLastError());
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    err = ERROR_DIRECTORY;  // a file, or a link to one: left alone
  } else if (classify(attributes, tag) == EntryType::kLink) {
    err = mark_deleted(h, base);  // a link to a directory goes as the link, freeing 0
    at.note(err, DirAccess::handle(parent), base);
  } else {
    Dir top = DirAccess::adopt(h, DirAccess::device(parent));
    h = INVALID_HANDLE_VALUE;
    err = remove_dir(std::move(top), base, result, at);
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  result.error = Error::native(err);
  // Only a removal that stopped at an entry in use asks who holds it.
  if (result.error.kind() == ErrorKind::kInUse && !at.path.empty()) {
    result.held_by = programs_holding(at.path);
  }
  return result;
}

}  // namespace trovella::platform
