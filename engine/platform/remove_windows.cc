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
#include <string>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/platform/fs_windows_internal.h"

namespace trovella::platform {

namespace {

constexpr int kRemoveAttempts = 50;

// Subdirectory names noted per pass over one directory; a directory with more
// is listed again once these are gone, so memory does not grow with fan-out.
constexpr std::size_t kMaxPending = 4096;

constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);

// FileDispositionInfoEx (Windows 10 1607 and later; the flag to ignore the
// read-only attribute, 1809), spelt out: the headers offer it only to builds
// that target those versions, and older systems answer with an error.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1, kDispositionPosix = 0x2,
                kDispositionIgnoreReadOnly = 0x10;
struct DispositionInfoEx {
  DWORD flags;
};
constexpr wchar_t kReplacementW = 0xFFFD;

// The entry is not there (any more): it counts as removed.
bool vanished(ErrorCode e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_BAD_NETPATH ||
         e == ERROR_BAD_NET_NAME || e == ERROR_DELETE_PENDING;
}

void yield() {
  SwitchToThread();
}

// Opens `name` in `parent` for removal; sharing violations are tried again.
// A delete-pending entry gives ERROR_DELETE_PENDING.
HANDLE open_for_delete(HANDLE parent, PathView name, ACCESS_MASK extra, ErrorCode& err) {
  for (int attempt = 1;; ++attempt) {
    LONG status = 0;
    HANDLE h =
        open_relative(parent, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | extra,
                      0, err, &status);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (status == kStatusDeletePending) err = ERROR_DELETE_PENDING;
    if (err != ERROR_SHARING_VIOLATION || attempt >= kRemoveAttempts) return h;
    yield();
  }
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

// Marks the open entry for deletion: unlinked at once (POSIX semantics,
// read-only ignored), or, where the file system does not know that mark
// (errors 1, 50, 87; always under wine), deleted when the handle closes.
ErrorCode mark_deleted(HANDLE h) {
  DispositionInfoEx ex{kDispositionDelete | kDispositionPosix | kDispositionIgnoreReadOnly};
  if (SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex)) return 0;
  DWORD e = GetLastError();
  if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED && e != ERROR_INVALID_PARAMETER) {
    return static_cast<ErrorCode>(e);
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) return 0;
  e = GetLastError();
  // The classic mark refuses a read-only entry; the user asked for it to go.
  if (e == ERROR_ACCESS_DENIED && clear_read_only(h) &&
      SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) {
    return 0;
  }
  return static_cast<ErrorCode>(e);
}

// Removes the entry `name` of `parent` that is no directory (a file, or a
// link of any kind). `removed` tells whether this call removed it.
ErrorCode remove_entry(HANDLE parent, PathView name, bool& removed) {
  for (int attempt = 1;; ++attempt) {
    ErrorCode err = 0;
    HANDLE h = open_for_delete(parent, name, 0, err);
    if (h == INVALID_HANDLE_VALUE) return vanished(err) ? 0 : err;
    err = mark_deleted(h);
    CloseHandle(h);
    if (err == 0) {
      removed = true;
      return 0;
    }
    if (err != ERROR_SHARING_VIOLATION || attempt >= kRemoveAttempts) return err;
    yield();
  }
}

struct Level {
  Dir dir;             // opened with delete access, removed through it
  PathString pending;  // subdirectory names still to remove, each NUL-terminated
  std::size_t next = 0;
  bool more = false;  // subdirectories beyond the pending ones are left
  int rmdir_attempts = 0;
};

// Lists `level.dir` from the start: removes every entry that is no
// directory, adding the length of each regular file this call removed to
// `freed`, and notes up to kMaxPending subdirectories.
ErrorCode pass(Level& level, std::uint64_t& freed) {
  level.pending.clear();
  level.next = 0;
  level.more = false;
  const HANDLE h = DirAccess::handle(level.dir);
  DirReader reader(level.dir);
  Entry e;
  std::size_t count = 0;
  while (reader.next(e)) {
    if (e.type == EntryType::kDirectory) {
      if (count < kMaxPending) {
        level.pending.append(e.name);
        level.pending.push_back(L'\0');
        ++count;
      } else {
        level.more = true;
      }
      continue;
    }
    const std::uint64_t length = e.type == EntryType::kFile ? reader.file_length(e) : 0;
    bool removed = false;
    if (ErrorCode err = remove_entry(h, e.name, removed)) return err;
    if (removed) freed += length;
  }
  return reader.error();
}

// Removes the contents of `top`, then `top` itself, depth first, with one
// open handle per level.
ErrorCode remove_dir(Dir top, std::uint64_t& freed) {
  std::vector<Level> stack;
  auto enter = [&](Dir dir) {
    clear_read_only(DirAccess::handle(dir));
    stack.push_back(Level{std::move(dir), {}, 0, false, 0});
    return pass(stack.back(), freed);
  };
  if (ErrorCode err = enter(std::move(top))) return err;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next < level.pending.size()) {
      const PathString name(level.pending.data() + level.next);
      level.next += name.size() + 1;
      ErrorCode err = 0;
      HANDLE h = open_for_delete(DirAccess::handle(level.dir), name, FILE_LIST_DIRECTORY, err);
      if (h == INVALID_HANDLE_VALUE) {
        if (vanished(err)) continue;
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
        err = mark_deleted(h);
        CloseHandle(h);
        if (err) return err;
        continue;
      }
      if (ErrorCode e = enter(DirAccess::adopt(h, DirAccess::device(level.dir)))) return e;
      continue;
    }
    if (level.more) {
      if (ErrorCode err = pass(level, freed)) return err;
      continue;
    }
    // Everything listed is gone: the directory goes through its own handle
    // (under the classic mark, when the handle closes).
    const ErrorCode err = mark_deleted(DirAccess::handle(level.dir));
    if (err == 0) {
      stack.pop_back();
      continue;
    }
    if (err != ERROR_DIR_NOT_EMPTY || ++level.rmdir_attempts >= kRemoveAttempts) return err;
    // Entries appeared, or removed names have not vanished yet: list again.
    yield();
    if (ErrorCode e = pass(level, freed)) return e;
  }
  return 0;
}

// A failure of resolution that is not an operating-system error.
struct Refusal {
  ErrorCode code = 0;
  std::string text;  // used instead of the code's text when set
  [[nodiscard]] bool failed() const { return code != 0 || !text.empty(); }
  [[nodiscard]] std::string message() const { return text.empty() ? error_text(code) : text; }
};

// The native name in `dir` that `part` stands for. A part without U+FFFD is
// taken as it is. One with it came from a lossy conversion: every entry whose
// lossy text equals it is a candidate, the exact name included, and only a
// single candidate names anything.
Refusal match_name(const Dir& dir, PathView part, PathString& native) {
  if (part.find(kReplacementW) == PathView::npos) {
    native.assign(part);
    return {};
  }
  const std::string text = to_text_lossy(part);
  DirReader reader(dir);
  Entry e;
  std::size_t matches = 0;
  while (reader.next(e)) {
    if (to_text_lossy(e.name) != text) continue;
    if (++matches == 1) native.assign(e.name);
  }
  if (matches == 0) return {reader.error() ? reader.error() : ERROR_FILE_NOT_FOUND, {}};
  if (matches > 1) {
    return {
        0, "ambiguous name: " + std::to_string(matches) + " entries are shown as \"" + text + "\""};
  }
  return {};
}

bool has_replacement(PathView part) {
  return part.find(kReplacementW) != PathView::npos;
}

// The leading part of `path` up to (not including) `part`, one of its views.
PathString prefix_before(const PathString& path, PathView part) {
  PathString prefix = path.substr(0, static_cast<std::size_t>(part.data() - path.data()));
  return prefix.empty() ? PathString(L".") : prefix;
}

// The open directory that holds the last component of `path`, and that
// component's native name: the leading components as the system resolves
// them, components that hold U+FFFD matched by match_name.
Refusal resolve_free(const PathString& path, Dir& parent, PathString& base) {
  std::vector<PathView> parts = path_components(path);
  if (parts.empty()) return {ERROR_PATH_NOT_FOUND, {}};
  if (parts.size() == 1 && is_root_component(parts[0])) return {ERROR_ACCESS_DENIED, {}};
  const std::size_t last = parts.size() - 1;
  std::size_t i = last;
  for (std::size_t j = 0; j < last; ++j) {
    if (has_replacement(parts[j]) && !is_root_component(parts[j])) {
      i = j;
      break;
    }
  }
  parent = open_dir(prefix_before(path, parts[i]), Follow::kYes);
  if (!parent.is_open()) return {static_cast<ErrorCode>(GetLastError()), {}};
  for (; i < last; ++i) {
    PathString name;
    if (Refusal r = match_name(parent, parts[i], name); r.failed()) return r;
    ErrorCode err = 0;
    Dir next = open_subdir(parent, name, &err);
    if (!next.is_open()) return {err, {}};
    parent = std::move(next);
  }
  return match_name(parent, parts[last], base);
}

// The last component of `path` as written: "." and ".." name no removable
// directory of their own (and the system would resolve them away).
bool ends_in_dots(const PathString& path) {
  PathView p(path);
  while (p.size() > 1 && (p.back() == L'\\' || p.back() == L'/')) p.remove_suffix(1);
  const std::size_t cut = p.find_last_of(L"\\/");
  const PathView tail = cut == PathView::npos ? p : p.substr(cut + 1);
  return tail == L"." || tail == L"..";
}

// The same beneath the open `root`: `path` must start with the components of
// `root`, and each further component is a plain subdirectory of the one
// before (no link, no mount point, no "..").
Refusal resolve_beneath(const PathString& path, const PathString& root,
                        const std::optional<DirId>& root_id, Dir& parent, PathString& base) {
  const std::string outside = "not inside the scanned folder " + to_text_lossy(root);
  std::vector<PathView> r = path_components(root);
  std::vector<PathView> p = path_components(path);
  if (p.size() <= r.size() || !std::equal(r.begin(), r.end(), p.begin())) return {0, outside};
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (p[i] == L"..") return {0, outside};
  }
  // The root resolves as the scan resolved it: a link at the root is followed.
  parent = open_dir(root, Follow::kYes);
  if (!parent.is_open()) return {static_cast<ErrorCode>(GetLastError()), {}};
  // The text alone may now lead elsewhere (a link flipped, a folder moved
  // into its place): only the very directory the scan walked will do.
  if (root_id && dir_id(parent) != root_id) return {0, root_changed_text(to_text_lossy(root))};
  const std::size_t last = p.size() - 1;
  for (std::size_t i = r.size(); i < last; ++i) {
    PathString name;
    if (Refusal refusal = match_name(parent, p[i], name); refusal.failed()) return refusal;
    ErrorCode err = 0;
    Dir next = open_subdir(parent, name, &err);
    if (!next.is_open()) {
      if (err == kLinkError || err == kMountError) {
        return {0, outside + ": " + to_text_lossy(p[i]) + " is a link or a mount point"};
      }
      return {err, {}};
    }
    parent = std::move(next);
  }
  return match_name(parent, p[last], base);
}

RemoveResult remove_resolved(const Dir& parent, const PathString& base) {
  RemoveResult result;
  ErrorCode err = 0;
  HANDLE h = open_for_delete(DirAccess::handle(parent), base, FILE_LIST_DIRECTORY, err);
  if (h == INVALID_HANDLE_VALUE) {
    result.error = error_text(err);
    return result;
  }
  std::uint32_t attributes = 0, tag = 0;
  if (!attribute_tag(h, attributes, tag)) {
    err = static_cast<ErrorCode>(GetLastError());
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    err = ERROR_DIRECTORY;  // a file, or a link to one: left alone
  } else if (classify(attributes, tag) == EntryType::kLink) {
    err = mark_deleted(h);  // a link to a directory goes as the link, freeing 0
  } else {
    Dir top = DirAccess::adopt(h, DirAccess::device(parent));
    h = INVALID_HANDLE_VALUE;
    err = remove_dir(std::move(top), result.freed);
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (err) result.error = error_text(err);
  return result;
}

}  // namespace

RemoveResult remove_tree(const std::string& path, const std::optional<std::string>& root,
                         const std::optional<DirId>& root_id) {
  constexpr char kNul[] = "strings passed to WinAPI cannot contain NULs";
  if (path.find('\0') != std::string::npos) return {kNul, 0};
  if (root && root->find('\0') != std::string::npos) return {kNul, 0};
  const PathString native = to_native(path);
  if (native.empty()) return {error_text(ERROR_PATH_NOT_FOUND), 0};
  if (ends_in_dots(native)) return {error_text(ERROR_INVALID_NAME), 0};
  Dir parent;
  PathString base;
  Refusal refusal = root ? resolve_beneath(native, to_native(*root), root_id, parent, base)
                         : resolve_free(native, parent, base);
  if (refusal.failed()) return {refusal.message(), 0};
  return remove_resolved(parent, base);
}

}  // namespace trovella::platform
