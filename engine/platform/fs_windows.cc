// Windows implementation of the file-system seam: wide functions only.
//
// Directories below a start are opened with NtCreateFile relative to their
// parent's handle and never through a reparse point, so a name swapped for a
// link half-way cannot redirect a walk; a start is opened by its extended
// "\\?\" form, so depth is not bounded by MAX_PATH. A listing
// (FileIdBothDirectoryInfo, or FileFullDirectoryInfo on a share that
// refuses it) carries each entry's attributes, reparse tag,
// lengths, file id and times: the walks make no query per entry.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/platform/capped_read.h"
#include "engine/platform/fault_internal.h"
#include "engine/platform/fs.h"
#include "engine/platform/fs_windows_internal.h"

namespace trovella::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

bool is_sep(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool has_nul(PathView p) {
  return p.find(L'\0') != PathView::npos;
}

// FILETIME (100 ns since 1601) as whole seconds since the Unix epoch.
std::int64_t unix_seconds(std::int64_t filetime) {
  constexpr std::int64_t kEpoch = 116444736000000000LL, kTicks = 10000000LL;
  std::int64_t d = filetime - kEpoch;
  return d >= 0 ? d / kTicks : -((-d + kTicks - 1) / kTicks);
}

std::uint64_t volume_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) ? info.dwVolumeSerialNumber : 0;
}

HANDLE open_path(const PathString& path, ACCESS_MASK access, DWORD flags) {
  if (has_nul(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const PathString ext = extended_path(path);
  if (ext.empty()) return INVALID_HANDLE_VALUE;
  return CreateFileW(ext.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

}  // namespace

PathString extended_path(const PathString& path) {
  if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' &&
      (path[2] == L'?' || path[2] == L'.') && path[3] == L'\\') {
    return path;  // already a device or extended path: taken as it is
  }
  const DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return {};
  PathString full(need, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return {};
  full.resize(got);
  if (full.size() >= 2 && is_sep(full[0]) && is_sep(full[1]))
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

// NtCreateFile of the entry `name` of `parent`, opened as `options` say.
HANDLE nt_open(HANDLE parent, PathView name, ACCESS_MASK access, ULONG options, ErrorCode& error,
               LONG* status) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.data());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, 0, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = NtCreateFile(
      &h, access | SYNCHRONIZE, &oa, &io, nullptr, 0, kShareAll, FILE_OPEN,
      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if (status) *status = st;
  if (st < 0) {
    error = static_cast<ErrorCode>(RtlNtStatusToDosError(st));
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// One name, never a path, a stream (':') or a step up: relative opens
// resolve nothing but the entry itself.
bool single_name(PathView name) {
  constexpr wchar_t kBad[] = {L'\\', L'/', L':', L'\0'};
  return !name.empty() && name != L"." && name != L".." && name.size() <= 32767 &&
         name.find_first_of(PathView(kBad, 4)) == PathView::npos;
}

// The file `name` of `parent`, no directory and no reparse point followed,
// opened or made as `disposition` says (NtCreateFile's FILE_CREATE,
// FILE_OPEN_IF...), shared as `share` says.
Outcome<UniqueHandle> open_file(HANDLE parent, PathView name, ACCESS_MASK access, ULONG share,
                                ULONG disposition) {
  if (!single_name(name)) return Error::native(ERROR_INVALID_NAME);
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.data());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, 0, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = NtCreateFile(
      &h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
      FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (st < 0) return Error::native(static_cast<ErrorCode>(RtlNtStatusToDosError(st)));
  return UniqueHandle(reinterpret_cast<std::intptr_t>(h));
}

}  // namespace

HANDLE open_relative(HANDLE parent, PathView name, ACCESS_MASK access, ULONG options,
                     ErrorCode& error, LONG* status) {
  if (!single_name(name)) {
    error = ERROR_INVALID_NAME;
    if (status) *status = 0;
    return INVALID_HANDLE_VALUE;
  }
  return nt_open(parent, name, access, options | FILE_OPEN_REPARSE_POINT, error, status);
}

bool attribute_tag(HANDLE h, std::uint32_t& attributes, std::uint32_t& tag) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  attributes = info.FileAttributes;
  tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
  return true;
}

void UniqueHandle::reset(std::intptr_t handle) {
  if (handle_ != kInvalid) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = handle;
}

std::optional<DirId> dir_id(const Dir& dir) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!dir.is_open() || !GetFileInformationByHandle(DirAccess::handle(dir), &info)) {
    return std::nullopt;
  }
  return DirId{info.dwVolumeSerialNumber,
               (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<RootId> root_identity(const Dir& dir) {
  const std::optional<DirId> id = dir_id(dir);
  if (!id) return std::nullopt;
  RootId root(*id);
  const HANDLE h = DirAccess::handle(dir);
  // ReFS gives 128-bit file ids, whose low half alone may be reused.
  FILE_ID_INFO file{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &file, sizeof file)) {
    std::uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) {
      low |= static_cast<std::uint64_t>(file.FileId.Identifier[i]) << (8 * i);
      high |= static_cast<std::uint64_t>(file.FileId.Identifier[8 + i]) << (8 * i);
    }
    root.volume = file.VolumeSerialNumber;
    root.file_id = std::make_pair(high, low);
  }
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    root.birth = static_cast<std::uint64_t>(basic.CreationTime.QuadPart);
  }
  return root;
}

// Handles are not a scarce resource on Windows (millions per process): the
// walks may keep as many levels open as they like.
std::size_t descriptor_budget() {
  return 16384;
}

std::size_t descriptors_free() {
  return descriptor_budget();
}

Outcome<Dir> open_dir(const PathString& path, Follow follow) {
  if (Error e = fault_before(SeamCall::kOpenDir, path)) return e;
  HANDLE h =
      open_path(path, kListAccess, follow == Follow::kNo ? FILE_FLAG_OPEN_REPARSE_POINT : DWORD{0});
  if (h == INVALID_HANDLE_VALUE) return Error::native(static_cast<ErrorCode>(GetLastError()));
  std::uint32_t attributes = 0, tag = 0;
  DWORD err = 0;
  if (!attribute_tag(h, attributes, tag)) {
    err = GetLastError();
  } else if (follow == Follow::kNo && classify(attributes, tag) == EntryType::kLink) {
    err = static_cast<DWORD>(kLinkError);
  } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    err = ERROR_DIRECTORY;
  }
  if (err != 0) {
    CloseHandle(h);
    return Error::native(static_cast<ErrorCode>(err));
  }
  return DirAccess::adopt(h, volume_of(h));
}

namespace {

// An entry opened relative to a directory, never through a reparse point at
// it, with what its attributes and reparse tag say it is.
struct TaggedEntry {
  UniqueHandle handle;
  std::uint32_t attributes = 0;
  std::uint32_t tag = 0;
  [[nodiscard]] HANDLE release() { return reinterpret_cast<HANDLE>(handle.release()); }
};

Outcome<TaggedEntry> open_tagged(HANDLE parent, PathView name, ACCESS_MASK access, ULONG options) {
  ErrorCode err = 0;
  const HANDLE h = open_relative(parent, name, access, options, err);
  if (h == INVALID_HANDLE_VALUE) return Error::native(err);
  TaggedEntry entry;
  entry.handle.reset(reinterpret_cast<std::intptr_t>(h));
  if (!attribute_tag(h, entry.attributes, entry.tag)) {
    return Error::native(static_cast<ErrorCode>(GetLastError()));
  }
  return entry;
}

}  // namespace

Outcome<Dir> open_subdir(const Dir& parent, PathView name) {
  if (Error e = fault_before(SeamCall::kOpenSubdir, name)) return e;
  Outcome<TaggedEntry> entry =
      open_tagged(DirAccess::handle(parent), name, kListAccess, FILE_DIRECTORY_FILE);
  if (!entry) return entry.error();
  if (classify(entry->attributes, entry->tag) == EntryType::kLink) {
    // Junctions and volume mount points carry the name-surrogate bit too: a
    // mount is a link here.
    return Error::of(entry->tag == IO_REPARSE_TAG_MOUNT_POINT ? ErrorKind::kMountPoint
                                                              : ErrorKind::kLink);
  }
  // Without a reparse point in between, a lookup stays on its volume.
  return DirAccess::adopt_below(entry->release(), parent);
}

Crossing crossing(const Dir& child, const Dir& parent) {
  // A mount is a reparse point here, refused where the child was opened
  // from its parent's handle: what is left to tell is the volume.
  return DirAccess::device(child) != DirAccess::device(parent) ? Crossing::kYes : Crossing::kNo;
}

Outcome<DirId> plain_subdir_id(const Dir& parent, PathView name) {
  const Outcome<Dir> d = open_subdir(parent, name);
  if (!d) return d.error();
  const std::optional<DirId> id = dir_id(*d);
  if (!id) return Error::of(ErrorKind::kOther);
  return *id;
}

// One buffer per reader: a pool per thread was freed at thread exit under
// wine while the C++ runtime still held it.
struct DirReader::Buffer {
  static constexpr std::size_t kSize = 64 * 1024;
  alignas(8) unsigned char bytes[kSize];
  const FILE_ID_BOTH_DIR_INFO* current = nullptr;
  // Listed without file ids (FileFullDirectoryInfo): its entries.
  const FILE_FULL_DIR_INFO* current_full = nullptr;
  bool started = false;
  bool plain = false;
};

namespace {

// The first listing of a directory refused the class with file ids: the
// answers of shares that do not know it (\\tsclient, some NAS servers).
bool class_refused(DWORD e) {
  return e == ERROR_INVALID_PARAMETER || e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_LEVEL;
}

// One read of the listing into `buffer`: 0, or the system's error.
DWORD read_listing(HANDLE dir, bool first, bool plain, unsigned char* buffer, std::size_t size) {
  FILE_INFO_BY_HANDLE_CLASS cls = first ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo;
  if (!plain) {
    if (first) {
      if (Error e = fault_before(SeamCall::kListWithIds, {})) return static_cast<DWORD>(e.code());
    }
    cls = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
  }
  if (GetFileInformationByHandleEx(dir, cls, buffer, static_cast<DWORD>(size))) return 0;
  return GetLastError();
}

// The fields both listing classes give, which share their layout up to
// EaSize; only their names and file ids lie apart.
template <class Info>
void take_entry(const Info* info, Entry& entry) {
  entry.name = PathView(info->FileName, info->FileNameLength / sizeof(wchar_t));
  // For a reparse point the listing's EaSize holds its reparse tag.
  const std::uint32_t tag =
      (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info->EaSize : 0;
  entry.type = classify(info->FileAttributes, tag);
  entry.hidden_attribute = (info->FileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

template <class Info>
EntryInfo listed_info(const Info* cur, const Entry& entry) {
  EntryInfo out;
  out.regular = entry.type == EntryType::kFile;
  out.length = out.regular ? static_cast<std::uint64_t>(cur->EndOfFile.QuadPart) : 0;
  out.allocated = static_cast<std::uint64_t>(cur->AllocationSize.QuadPart);
  out.links = 1;
  // Without ids in the listing a file has none here; a directory's
  // identity comes from opening it (dir_id), as a root's does.
  if constexpr (std::is_same_v<Info, FILE_ID_BOTH_DIR_INFO>) {
    out.file_id = static_cast<std::uint64_t>(cur->FileId.QuadPart);
  }
  out.modified = unix_seconds(cur->LastWriteTime.QuadPart);
  out.changed = unix_seconds(cur->ChangeTime.QuadPart);
  return out;
}

}  // namespace

DirReader::DirReader(const Dir& dir) : dir_(dir), buf_(new Buffer) {
  done_ = !dir.is_open();
  if (!done_) {
    error_ = fault_before(SeamCall::kList, {});
    done_ = static_cast<bool>(error_);
  }
}

DirReader::~DirReader() {
  delete buf_;
}

bool DirReader::next(Entry& entry) {
  while (!done_) {
    if (pos_ >= end_) {
      // Every reader lists from the start, whatever an earlier reader of the
      // same handle read.
      const bool first = !buf_->started;
      buf_->started = true;
      const HANDLE h = DirAccess::handle(dir_);
      if (first) buf_->plain = DirAccess::plain_listing(dir_);
      DWORD e = read_listing(h, first, buf_->plain, buf_->bytes, Buffer::kSize);
      if (e != 0 && first && !buf_->plain && class_refused(e)) {
        // Listed without ids from now on, with what opens below it.
        DirAccess::set_plain_listing(dir_);
        buf_->plain = true;
        e = read_listing(h, first, true, buf_->bytes, Buffer::kSize);
      }
      if (e != 0) {
        // An empty listing (no "." either, as on a volume's root) is no error.
        if (e != ERROR_NO_MORE_FILES && !(first && e == ERROR_FILE_NOT_FOUND)) {
          error_ = Error::native(static_cast<ErrorCode>(e));
        }
        done_ = true;
        return false;
      }
      pos_ = 0;
      end_ = Buffer::kSize;
    }
    // Both classes begin with the offset of the next entry.
    const DWORD next_offset = *reinterpret_cast<const DWORD*>(buf_->bytes + pos_);
    const unsigned char* at = buf_->bytes + pos_;
    pos_ = next_offset == 0 ? end_ : pos_ + next_offset;
    Entry listed;
    if (buf_->plain) {
      take_entry(reinterpret_cast<const FILE_FULL_DIR_INFO*>(at), listed);
    } else {
      take_entry(reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at), listed);
    }
    if (listed.name == L"." || listed.name == L"..") continue;
    // Entries always carry their type here: only a break is asked for.
    bool hide_type = false;
    if (Error e = fault_on_entry(listed.name, hide_type)) {
      error_ = e;
      done_ = true;
      return false;
    }
    buf_->current = buf_->plain ? nullptr : reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
    buf_->current_full = buf_->plain ? reinterpret_cast<const FILE_FULL_DIR_INFO*>(at) : nullptr;
    entry = listed;
    return true;
  }
  return false;
}

namespace {

// FileStatInformation and its record, spelt out: the headers give them only
// to drivers.
constexpr int kFileStatInformation = 68;
struct FileStatInformation {
  LARGE_INTEGER file_id, creation_time, last_access_time, last_write_time, change_time;
  LARGE_INTEGER allocation_size, end_of_file;
  ULONG file_attributes, reparse_tag, number_of_links;
  ACCESS_MASK effective_access;
};
constexpr LONG kStatusInvalidInfoClass = static_cast<LONG>(0xC0000003);
constexpr LONG kStatusNotImplemented = static_cast<LONG>(0xC0000002);
constexpr LONG kStatusInvalidParameter = static_cast<LONG>(0xC000000D);
constexpr LONG kStatusNotSupported = static_cast<LONG>(0xC00000BB);

// The query by name as the process has it: ntdll's own, looked up once, or
// a test's; null where ntdll has none (before Windows 10 1709).
std::atomic<StatByName> g_stat_by_name{nullptr};
std::atomic<bool> g_stat_by_name_looked_up{false};
// The system has the call but not this class (or refused it once): every
// file is opened to be asked from then on.
std::atomic<bool> g_stat_by_name_refused{false};

StatByName stat_by_name() {
  if (!g_stat_by_name_looked_up.load(std::memory_order_acquire)) {
    StatByName found = nullptr;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
      found = reinterpret_cast<StatByName>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationByName")));
    }
    StatByName none = nullptr;
    g_stat_by_name.compare_exchange_strong(none, found);
    g_stat_by_name_looked_up.store(true, std::memory_order_release);
  }
  return g_stat_by_name.load(std::memory_order_acquire);
}

}  // namespace

StatByName set_stat_by_name(StatByName query) {
  stat_by_name();  // looked up first, so that the test's stays
  g_stat_by_name_refused.store(false);
  return g_stat_by_name.exchange(query);
}

FileLinks file_links(HANDLE dir, PathView name) {
  if (StatByName query = stat_by_name(); query && !g_stat_by_name_refused.load()) {
    UNICODE_STRING us;
    us.Buffer = const_cast<PWSTR>(name.data());
    us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, 0, dir, nullptr);
    IO_STATUS_BLOCK io{};
    FileStatInformation stat{};
    const LONG status = query(&oa, &io, &stat, sizeof stat, kFileStatInformation);
    if (status >= 0) {
      return {stat.number_of_links, static_cast<std::uint64_t>(stat.file_id.QuadPart)};
    }
    if (status == kStatusInvalidInfoClass || status == kStatusNotImplemented ||
        status == kStatusInvalidParameter || status == kStatusNotSupported) {
      g_stat_by_name_refused.store(true);
    }
  }
  // Opened for its attributes only, never through a reparse point.
  ErrorCode err = 0;
  const HANDLE h = open_relative(dir, name, FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, err);
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return {};
  return {info.nNumberOfLinks,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Listings carry no link count: each regular file is asked for its own by
// name (file_links), so that a file with names elsewhere is seen as one; a
// file that cannot be asked counts as one of its own.
Outcome<EntryInfo> DirReader::info(const Entry& entry) {
  EntryInfo out;
  if (buf_->current_full) {
    out = listed_info(buf_->current_full, entry);
  } else if (buf_->current) {
    out = listed_info(buf_->current, entry);
  } else {
    return Error::of(ErrorKind::kNotFound);
  }
  if (out.regular) {
    const FileLinks known = file_links(DirAccess::handle(dir_), entry.name);
    if (out.file_id == 0) out.file_id = known.file_id;
    // Its names are counted once only by an id that tells them apart.
    if (known.links > 1 && out.file_id != 0) out.links = known.links;
  }
  return out;
}

namespace {

std::optional<EntryInfo> handle_info(HANDLE h, bool regular) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  EntryInfo out;
  out.regular = regular;
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.length = regular ? size : 0;
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    out.allocated = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
  }
  out.links = info.nNumberOfLinks;
  out.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  ULARGE_INTEGER t;
  t.LowPart = info.ftLastWriteTime.dwLowDateTime;
  t.HighPart = info.ftLastWriteTime.dwHighDateTime;
  out.modified = unix_seconds(static_cast<std::int64_t>(t.QuadPart));
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    out.changed = unix_seconds(basic.ChangeTime.QuadPart);
  }
  return out;
}

}  // namespace

std::optional<EntryInfo> dir_info(const Dir& dir) {
  if (!dir.is_open()) return std::nullopt;
  return handle_info(DirAccess::handle(dir), false);
}

Error create_empty_file(const Dir& dir, PathView name) {
  // FILE_CREATE: only a new file; whatever is there, a reparse point
  // included, fails the call untouched.
  const Outcome<UniqueHandle> made =
      open_file(DirAccess::handle(dir), name, FILE_GENERIC_WRITE, kShareAll, FILE_CREATE);
  return made ? Error() : made.error();
}

Outcome<bool> remove_empty_file(const Dir& dir, PathView name) {
  Outcome<TaggedEntry> entry =
      open_tagged(DirAccess::handle(dir), name, DELETE | FILE_READ_ATTRIBUTES, 0);
  if (!entry) return entry.error();
  const HANDLE h = reinterpret_cast<HANDLE>(entry->handle.get());
  LARGE_INTEGER size{};
  if (classify(entry->attributes, entry->tag) != EntryType::kFile ||
      GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || size.QuadPart != 0) {
    return false;
  }
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose)) {
    return Error::native(static_cast<ErrorCode>(GetLastError()));
  }
  return true;
}

std::optional<PathString> state_folder() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (!local || !*local) return std::nullopt;
  return PathString(local) + L"\\com.trovella.app";
}

Error make_folders(const PathString& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) return Error::native(static_cast<ErrorCode>(ec.value()));
  return is_directory(path) ? Error() : Error::native(ERROR_DIRECTORY);
}

Error append_to_file(const Dir& dir, PathView name, std::string_view text) {
  // FILE_APPEND_DATA alone: every write goes to the end, none can truncate.
  Outcome<UniqueHandle> owner =
      open_file(DirAccess::handle(dir), name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF);
  if (!owner) return owner.error();
  const HANDLE h = reinterpret_cast<HANDLE>(owner->get());
  std::uint32_t attributes = 0, tag = 0;
  if (!attribute_tag(h, attributes, tag))
    return Error::native(static_cast<ErrorCode>(GetLastError()));
  if (classify(attributes, tag) != EntryType::kFile || GetFileType(h) != FILE_TYPE_DISK) {
    return Error::native(ERROR_INVALID_FUNCTION);
  }
  DWORD written = 0;
  if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    return Error::native(static_cast<ErrorCode>(GetLastError()));
  }
  if (written != text.size()) return Error::native(ERROR_DISK_FULL);
  return {};
}

Outcome<UniqueHandle> hold_lock(const Dir& dir, PathView name) {
  Outcome<UniqueHandle> owner =
      open_file(DirAccess::handle(dir), name, GENERIC_READ | GENERIC_WRITE,
                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF);
  if (!owner) return owner.error();
  const HANDLE h = reinterpret_cast<HANDLE>(owner->get());
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    return Error::native(static_cast<ErrorCode>(GetLastError()));
  }
  return owner;
}

Outcome<std::int64_t> entry_modified(const Dir& dir, PathView name) {
  ErrorCode err = 0;
  const HANDLE h = open_relative(DirAccess::handle(dir), name, FILE_READ_ATTRIBUTES, 0, err);
  if (h == INVALID_HANDLE_VALUE) return Error::native(err);
  UniqueHandle owner(reinterpret_cast<std::intptr_t>(h));
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return Error::native(static_cast<ErrorCode>(GetLastError()));
  }
  return unix_seconds(basic.LastWriteTime.QuadPart);
}

Outcome<Dir> open_lookup_dir(const Dir& parent, PathView name, Follow follow) {
  if (Error e = fault_before(SeamCall::kOpenLookupDir, name)) return e;
  constexpr ACCESS_MASK kLookup = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
  Outcome<TaggedEntry> entry =
      open_tagged(DirAccess::handle(parent), name, kLookup, FILE_DIRECTORY_FILE);
  if (!entry) return entry.error();
  HANDLE h = entry->release();
  if (classify(entry->attributes, entry->tag) == EntryType::kLink) {
    CloseHandle(h);
    // A folder a volume is mounted on is a reparse point too: followed
    // along with links when asked.
    if (follow == Follow::kNo) return Error::of(ErrorKind::kLink);
    // Opened again following the reparse point; `name` has passed
    // open_relative's checks.
    ErrorCode err = 0;
    h = nt_open(DirAccess::handle(parent), name, kLookup, FILE_DIRECTORY_FILE, err, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Error::native(err);
  }
  return DirAccess::adopt(h, volume_of(h));
}

Outcome<std::string> read_small_file(const Dir& dir, PathView name, std::size_t cap) {
  if (Error e = fault_before(SeamCall::kReadFile, name)) return e;
  // Named pipes live in their own file system, never in a directory; the
  // checks below still refuse anything but a file on a disk.
  Outcome<TaggedEntry> entry = open_tagged(
      DirAccess::handle(dir), name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE);
  if (!entry) return entry.error();
  const HANDLE h = reinterpret_cast<HANDLE>(entry->handle.get());
  const std::uint32_t attributes = entry->attributes, tag = entry->tag;
  if (classify(attributes, tag) != EntryType::kFile || GetFileType(h) != FILE_TYPE_DISK) {
    return classify(attributes, tag) == EntryType::kLink ? Error::of(ErrorKind::kLink)
                                                         : Error::native(ERROR_INVALID_FUNCTION);
  }
  // A file whose data lies elsewhere (offline storage, a cloud placeholder)
  // would be fetched by the read, for as long as that takes.
  constexpr DWORD kRecallOnDataAccess = 0x00400000;  // FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
  if ((attributes & (FILE_ATTRIBUTE_OFFLINE | kRecallOnDataAccess)) != 0) {
    return Error::native(ERROR_CANT_ACCESS_FILE);
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return Error::native(static_cast<ErrorCode>(GetLastError()));
  if (size.QuadPart < 0) return Error::native(ERROR_FILE_TOO_LARGE);
  return read_capped(static_cast<std::uint64_t>(size.QuadPart), cap,
                     Error::native(ERROR_FILE_TOO_LARGE),
                     [h](char* buffer, std::size_t n) -> Outcome<std::size_t> {
                       DWORD r = 0;
                       const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
                       if (!ReadFile(h, buffer, want, &r, nullptr)) {
                         return Error::native(static_cast<ErrorCode>(GetLastError()));
                       }
                       return std::size_t{r};
                     });
}

bool is_directory(const PathString& path) {
  HANDLE h = open_path(path, FILE_READ_ATTRIBUTES, 0);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  return ok && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// From the open directory, as the system resolved it: std::filesystem's
// canonical in this C++ library fails on "\\?\" and UNC paths.
std::optional<PathString> canonical_path(const PathString& path) {
  HANDLE h = open_path(path, FILE_READ_ATTRIBUTES, 0);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  UniqueHandle owner(reinterpret_cast<std::intptr_t>(h));
  PathString out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);
  }
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + out.substr(7);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

PathString to_native(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Invalid UTF-8 becomes U+FFFD; a NUL stays, for the callers to refuse.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  PathString out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Length of the root at the start of `p`: "C:\", "C:" (drive-relative), "\"
// (the current drive's root), "\\server\share", "\\?\C:\",
// "\\?\UNC\server\share", or "\\?\" and one more component. A share's root
// takes no separator after it, so that "\\s\x" and "\\s\x\" agree.
std::size_t root_length(PathView p) {
  auto component_end = [&](std::size_t from) {
    while (from < p.size() && !is_sep(p[from])) ++from;
    return from;
  };
  auto share = [&](std::size_t from) {  // server, separator, share
    std::size_t i = component_end(from);
    return i >= p.size() ? i : component_end(i + 1);
  };
  if (p.size() >= 4 && p[0] == L'\\' && p[1] == L'\\' && (p[2] == L'?' || p[2] == L'.') &&
      p[3] == L'\\') {
    const PathView rest = p.substr(4);
    if (rest.size() >= 4 && (rest[0] == L'U' || rest[0] == L'u') &&
        (rest[1] == L'N' || rest[1] == L'n') && (rest[2] == L'C' || rest[2] == L'c') &&
        rest[3] == L'\\') {
      return share(8);
    }
    const std::size_t end = component_end(4);
    return end < p.size() ? end + 1 : end;
  }
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) return share(2);
  if (p.size() >= 2 && p[1] == L':' &&
      ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z'))) {
    return p.size() >= 3 && is_sep(p[2]) ? 3 : 2;
  }
  return !p.empty() && is_sep(p[0]) ? 1 : 0;
}

bool is_separator(PathString::value_type c) {
  return is_sep(c);
}

void join_path(PathString& base, PathView name) {
  const bool bare_drive = base.size() == 2 && base[1] == L':';
  if (!base.empty() && !is_sep(base.back()) && !bare_drive) base.push_back(L'\\');
  base.append(name);
}

std::string to_text_lossy(PathView native) {
  std::string out;
  out.reserve(native.size());
  const std::size_t n = native.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c = native[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      const bool paired =
          c <= 0xDBFF && i + 1 < n && native[i + 1] >= 0xDC00 && native[i + 1] <= 0xDFFF;
      if (!paired) {
        out.append("\xEF\xBF\xBD");
        continue;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(native[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace trovella::platform
