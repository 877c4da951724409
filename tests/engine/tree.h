// Test helpers on every platform: a temporary tree built from short
// descriptions, the engine's text of its paths, an emitter that records every
// event, a guard of the working directory, and the few things that differ
// per platform (how a name the engine shows lossily is made, which error
// codes a refusal carries).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "engine/emitter.h"
#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "engine/walk/resolve.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace trovella::testing {

namespace fs = std::filesystem;
using platform::ErrorCode;
using platform::PathString;

// U+FFFD, as the engine shows what a name holds that is no text.
inline constexpr char kFffd[] = "\xEF\xBF\xBD";

// The platform's codes for the refusals a cleanup shares on every
// platform, and its text for a path holding a NUL byte.
struct OsCodes {
  ErrorCode not_found;      // no such entry in an existing directory
  ErrorCode no_parent;      // a directory on the way is missing
  ErrorCode not_directory;  // the path names a file
  ErrorCode bad_name;       // the path ends in "." or ".."
  ErrorCode busy;           // a file-system root
  ErrorCode empty;          // the empty path
  const char* nul_text;     // a NUL byte in the path
};

// The native form of `text`, a relative path written with '/'. A byte that is
// no part of UTF-8 stands for a name the engine can only show lossily: on
// POSIX it is that byte itself; on Windows an unpaired low surrogate
// (U+DC00 + byte), which the engine shows as U+FFFD just as it shows the
// byte on POSIX.
inline PathString native_text(std::string_view text);

// Whether this file system takes names made from such bytes (wine refuses
// unpaired surrogates; NTFS and POSIX take them), and whether links to
// directories can be made here (wine makes none).
inline bool lossy_names_possible();
inline bool links_possible();

inline const OsCodes& os_codes();

namespace detail {
inline void make_dirs(const fs::path& p);
inline void write_file(const fs::path& p, std::size_t size);
inline bool exists(const fs::path& p);
inline void remove_everything(const fs::path& root);
}  // namespace detail

// A fresh directory below the system's temporary folder, removed with
// everything in it afterwards, even what a test left without permissions.
class TempTree {
 public:
  TempTree() {
    std::random_device rd;
    for (int tries = 0;; ++tries) {
      const fs::path candidate =
          fs::temp_directory_path() / ("trovella-test-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        native_ = candidate;
        break;
      }
      if (tries > 100) throw std::runtime_error("cannot make a temporary folder: " + ec.message());
    }
    root_ = platform::to_text_lossy(native_.native());
    // The tree of a test is its own: no other user reads or changes it.
    fs::permissions(native_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempTree() { detail::remove_everything(native_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The engine's text of the root, and of `rel` ('/'-separated) below it,
  // with the platform's separator. On POSIX bytes that are not UTF-8 stay
  // as they are; on Windows they stay too and the engine shows them lossily.
  [[nodiscard]] const std::string& root() const { return root_; }
  [[nodiscard]] std::string path(const std::string& rel) const {
    std::string out = root_;
    for (char c : std::string(1, '/') + rel) out += c == '/' ? kSep : c;
    return out;
  }
  // The native path of `rel` (see native_text).
  [[nodiscard]] fs::path native(const std::string& rel = "") const {
    return rel.empty() ? native_ : native_ / fs::path(native_text(rel));
  }

  // Creates the directory `rel` and its parents; gives its text.
  std::string dir(const std::string& rel) const {
    detail::make_dirs(native(rel));
    return path(rel);
  }
  // Creates a file of `size` bytes (parents made as needed); gives its text.
  std::string file(const std::string& rel, std::size_t size) const {
    detail::make_dirs(native(rel).parent_path());
    detail::write_file(native(rel), size);
    return path(rel);
  }
  // A symbolic link at `rel` to `target`, taken as it is (absolute, or
  // relative to the link's folder); a link to a directory where the target
  // is one. Gives the link's text.
  std::string link(const std::string& rel, const std::string& target) const {
    const fs::path p = native(rel);
    detail::make_dirs(p.parent_path());
    const fs::path to(platform::to_native(target));
    if (fs::is_directory(to.is_absolute() ? to : p.parent_path() / to)) {
      fs::create_directory_symlink(to, p);
    } else {
      fs::create_symlink(to, p);
    }
    return path(rel);
  }
  // Whether `rel` is there, a link counted as itself.
  [[nodiscard]] bool exists(const std::string& rel) const { return detail::exists(native(rel)); }

  // The platform's separator, as the engine writes it.
  static constexpr char kSep = static_cast<char>(fs::path::preferred_separator);

 private:
  fs::path native_;
  std::string root_;
};

// Everything at and below `root`, links not followed: the kind of each
// entry, and the content of files or the target of links.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  auto describe = [](const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return std::string("missing");
    if (fs::is_symlink(st)) return "link " + fs::read_symlink(p, ec).string();
    if (fs::is_directory(st)) return std::string("dir");
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return "file " + s.str();
  };
  std::map<std::string, std::string> out{{".", describe(root)}};
  if (!fs::is_directory(fs::symlink_status(root))) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = describe(e.path());
  return out;
}

// Records every event, from any thread.
class CaptureEmitter final : public engine::EventEmitter {
 public:
  struct Record {
    std::string name;
    engine::ProgressEvent event;
  };
  bool emit(std::string_view name, const engine::ProgressEvent& event) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back({std::string(name), event});
    return true;
  }
  // A folder's record as it was measured, kept apart from the progress
  // events, with how many of those came before it.
  struct Dir {
    std::string name;
    std::size_t after = 0;
    engine::CleanableDir dir;
  };
  bool emit_dir(std::string_view name, const engine::CleanableDir& dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    dirs_.push_back({std::string(name), records_.size(), dir});
    return true;
  }
  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  std::vector<Dir> dirs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dirs_;
  }
  std::vector<engine::ProgressEvent> events(std::string_view phase) const {
    std::vector<engine::ProgressEvent> out;
    for (const auto& r : records())
      if (r.event.phase == phase) out.push_back(r.event);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::vector<Dir> dirs_;
};

inline std::shared_ptr<CaptureEmitter> capture() {
  return std::make_shared<CaptureEmitter>();
}

// The report of a scan that must succeed (a failure fails the test).
inline std::vector<std::string> paths_of(const engine::ScanReport& r) {
  std::vector<std::string> out;
  for (const auto& d : r.dirs) out.push_back(d.path);
  return out;
}

inline std::set<std::string> path_set(const engine::ScanReport& r) {
  auto v = paths_of(r);
  return {v.begin(), v.end()};
}

inline engine::ScanReport scan_ok(const std::string& root, std::vector<std::string> targets = {},
                                  std::shared_ptr<CaptureEmitter> emitter = nullptr) {
  if (!emitter) emitter = std::make_shared<CaptureEmitter>();
  auto result = engine::run_scan(emitter, root, std::move(targets));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
  return result.ok() ? result.value() : engine::ScanReport{};
}

// A tree of `dirs` folders shaped by `seed`, some of them named like
// targets, with files of assorted sizes and some of equal sizes.
inline void random_tree(const TempTree& t, unsigned seed, int dirs) {
  std::mt19937 rng(seed);
  std::vector<std::string> made = {""};
  const char* kinds[] = {"node_modules", "target", "dist", "__pycache__", "venv", "build"};
  for (int i = 0; i < dirs; ++i) {
    std::string parent = made[rng() % made.size()];
    std::string name = (rng() % 5 == 0) ? kinds[rng() % 6] : "d" + std::to_string(i);
    std::string rel = parent.empty() ? name : parent + "/" + name;
    t.dir(rel);
    made.push_back(rel);
    if (rng() % 2) t.file(rel + "/f" + std::to_string(i), rng() % 5000);
    if (rng() % 3 == 0) t.file(rel + "/g", 1000);  // equal sizes, for ordering
  }
}

// The text a cleanup of `path` alone fails with, as its report gives it; ""
// when it succeeds.
inline std::string removal_error(const std::string& path) {
  const engine::DeleteReport r = engine::run_delete(capture(), {path});
  return r.failed.empty() ? "" : r.failed[0].error;
}

// Changes the working directory for one scope and restores it on leaving,
// a failed assertion included: the engine tests share one process.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& to) : before_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() {
    std::error_code ec;
    fs::current_path(before_, ec);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path before_;
};

// ---- what differs per platform ----

#ifdef _WIN32

inline PathString native_text(std::string_view text) {
  PathString out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
    // A sequence that converts on its own is text; anything else is a byte
    // that stands for an unpaired surrogate.
    bool valid = b < 0x80 || (b >= 0xC2 && b <= 0xF4 && i + len <= text.size());
    for (std::size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && len > 1) {
      // The conversion shows what it could not convert as U+FFFD; U+FFFD
      // itself is text.
      const std::string_view sequence = text.substr(i, len);
      const PathString part = platform::to_native(sequence);
      valid = sequence == kFffd || part.find(L'\uFFFD') == PathString::npos;
      if (valid) out += part;
    } else if (valid) {
      out += b == '/' ? L'\\' : static_cast<wchar_t>(b);
    }
    if (!valid) {
      out += static_cast<wchar_t>(0xDC00 + b);
      len = 1;
    }
    i += len;
  }
  return out;
}

namespace detail {
inline PathString long_form(const fs::path& p) {
  return L"\\\\?\\" + p.native();
}
// One level at a time through the "\\?\" form: no MAX_PATH limit, and names
// that the classic rules refuse.
inline void make_dirs(const fs::path& p) {
  const PathString& n = p.native();
  for (std::size_t cut = n.find(L'\\', 3); cut != PathString::npos; cut = n.find(L'\\', cut + 1))
    CreateDirectoryW((L"\\\\?\\" + n.substr(0, cut)).c_str(), nullptr);
  CreateDirectoryW(long_form(p).c_str(), nullptr);
}
inline void write_file(const fs::path& p, std::size_t size) {
  HANDLE h = CreateFileW(long_form(p).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot make " << platform::to_text_lossy(p.native()) << ": "
                  << platform::error_text(static_cast<ErrorCode>(GetLastError()));
    return;
  }
  const std::string data(size, 'x');
  DWORD written = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(h);
}
inline bool exists(const fs::path& p) {
  return GetFileAttributesW(long_form(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}
// The engine's own removal, which takes read-only entries and any depth.
inline void remove_everything(const fs::path& root) {
  if (detail::exists(root)) (void)platform::remove_tree(platform::to_text_lossy(root.native()));
}
}  // namespace detail

inline bool lossy_names_possible() {
  static const bool possible = [] {
    TempTree t;
    return CreateDirectoryW(detail::long_form(t.native("probe\xE9")).c_str(), nullptr) != 0;
  }();
  return possible;
}

// Only a link the system reports as a symbolic link counts: wine makes a
// Linux link at most, whose tag reads as 0 and which opening and deleting
// follow.
inline bool links_possible() {
  static const bool possible = [] {
    TempTree t;
    t.dir("target");
    std::error_code ec;
    fs::create_directory_symlink(t.native("target"), t.native("link"), ec);
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(detail::long_form(t.native("link")).c_str(), &found);
    if (ec || h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
  }();
  return possible;
}

inline const OsCodes& os_codes() {
  static const OsCodes codes{ERROR_FILE_NOT_FOUND,
                             ERROR_PATH_NOT_FOUND,
                             ERROR_DIRECTORY,
                             ERROR_INVALID_NAME,
                             ERROR_BUSY,
                             ERROR_PATH_NOT_FOUND,
                             "strings passed to WinAPI cannot contain NULs"};
  return codes;
}

// Runs `fn` with the text of a file-system root alone that is the tree `t`
// (a drive letter of its own), so that a removal that went ahead would show
// on the tree and nowhere else; gives fn's text. Where the system maps no
// drive to a folder (wine), the letter stays unused: its root names nothing,
// and a removal that went ahead would fail with another text.
template <class Fn>
std::optional<std::string> with_tree_as_fs_root(const TempTree& t, Fn fn) {
  const DWORD used = GetLogicalDrives();
  wchar_t letter = 0;
  for (wchar_t c = L'Q'; c <= L'Y' && !letter; ++c)
    if (!(used & (1u << (c - L'A')))) letter = c;
  if (!letter) return std::nullopt;
  const PathString drive{letter, L':'};
  const bool mapped = DefineDosDeviceW(0, drive.c_str(), t.native().c_str()) != 0;
  std::string text = fn(platform::to_text_lossy(drive + L"\\"));
  if (mapped) {
    DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive.c_str(),
                     t.native().c_str());
  }
  return text;
}

#else

inline PathString native_text(std::string_view text) {
  return PathString(text);
}

namespace detail {
inline void make_dirs(const fs::path& p) {
  fs::create_directories(p);
}
inline void write_file(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  const std::string data(size, 'x');
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}
inline bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}
// Tests may leave directories without permissions behind; a tree deeper
// than a path can name goes by the engine's own removal.
inline void remove_everything(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  ec.clear();
  fs::remove_all(root, ec);
  if (ec) (void)platform::remove_tree(root.native());
}
}  // namespace detail

inline bool lossy_names_possible() {
  return true;
}
inline bool links_possible() {
  return true;
}

inline const OsCodes& os_codes() {
  static const OsCodes codes{
      ENOENT, ENOENT, ENOTDIR, EINVAL, EBUSY, ENOENT, "path contains a NUL byte"};
  return codes;
}

// Runs `fn` with "/" in a child process whose root directory is the tree
// `t` (chroot, which needs root), so that a removal that went ahead would
// show on the tree and nowhere else; gives fn's text, or nothing where no
// such child can be made.
template <class Fn>
std::optional<std::string> with_tree_as_fs_root(const TempTree& t, Fn fn) {
  if (geteuid() != 0) return std::nullopt;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (chroot(t.native().c_str()) != 0 || chdir("/") != 0) _exit(2);
    const std::string text = fn(std::string("/"));
    _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

#endif

// Whether the entry at the engine's text `path` is there, a link counted as
// itself; and the content of the file there.
inline bool exists(const std::string& path) {
  return detail::exists(fs::path(platform::to_native(path)));
}
inline std::string read(const std::string& path) {
  std::ifstream in(fs::path(platform::to_native(path)), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A node_modules of 1,000 files in 50 packages, with a .bin folder whose
// last file is .bin/esbuild; gives its path.
inline std::string thousand_files(TempTree& t) {
  for (int p = 0; p < 50; ++p) {
    for (int f = 0; f < 19; ++f) {
      t.file("r/node_modules/pkg" + std::to_string(p) + "/lib/f" + std::to_string(f), 3);
    }
  }
  for (int f = 0; f < 49; ++f) t.file("r/node_modules/.bin/tool" + std::to_string(f), 2);
  t.file("r/node_modules/.bin/esbuild", 5);
  return t.path("r/node_modules");
}

// Every entry left below `dir` (ASCII names), relative to it, written
// with '/'.
inline std::set<std::string> left_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(dir))) {
    out.insert(fs::relative(e.path(), fs::path(dir)).generic_string());
  }
  return out;
}

}  // namespace trovella::testing
