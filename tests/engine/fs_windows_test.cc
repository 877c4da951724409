// The Windows side of the file-system seam, under wine in CI: how listings
// are classified, Windows path spellings, UTF-16 names, error texts, and real
// trees scanned and removed (read-only files, names that are not valid
// UTF-16, depth beyond MAX_PATH).
//
// What wine cannot show: it creates no symbolic links (CreateSymbolicLinkW
// makes nothing) and no junctions, and reads every reparse tag as 0 (a Linux
// symbolic link shows as a directory with the reparse attribute and tag 0,
// and opening or deleting it acts on its target). Links are therefore tested
// on constructed listings (Classify), and no test tree holds one.
#include "engine/platform/fs.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "engine/platform/fs_windows_internal.h"
#include "engine/remove.h"
#include "engine/scan.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using platform::EntryType;
using platform::ErrorCode;
using platform::PathString;

constexpr char kFffd[] = "\xEF\xBF\xBD";

class Quiet final : public EventEmitter {
 public:
  bool emit(std::string_view, const ProgressEvent&) override { return true; }
};

std::shared_ptr<EventEmitter> quiet() {
  return std::make_shared<Quiet>();
}

// A fresh folder below the temporary folder. Directories are made through
// "\\?\" paths, one level at a time, so that names and depths that the
// classic path rules refuse can be made too.
class WinTree {
 public:
  WinTree() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::random_device rd;
    root_ = PathString(buf, n) + L"trovella-win-" + std::to_wstring(rd());
    EXPECT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
  }
  ~WinTree() {
    // Whatever a test left behind; the engine's own removal handles depth.
    if (GetFileAttributesW((L"\\\\?\\" + root_).c_str()) != INVALID_FILE_ATTRIBUTES) {
      (void)platform::remove_tree(platform::to_text_lossy(root_));
    }
  }
  WinTree(const WinTree&) = delete;
  WinTree& operator=(const WinTree&) = delete;

  [[nodiscard]] const PathString& root() const { return root_; }
  [[nodiscard]] std::string text() const { return platform::to_text_lossy(root_); }
  [[nodiscard]] PathString path(const PathString& rel) const { return root_ + L"\\" + rel; }
  [[nodiscard]] std::string text(const PathString& rel) const {
    return platform::to_text_lossy(path(rel));
  }
  // Makes the directories of `rel` ('\'-separated) below the root.
  void dir(const PathString& rel) const {
    PathString at = L"\\\\?\\" + root_;
    std::size_t start = 0;
    while (start < rel.size()) {
      const std::size_t cut = std::min(rel.find(L'\\', start), rel.size());
      at += L"\\" + rel.substr(start, cut - start);
      CreateDirectoryW(at.c_str(), nullptr);
      start = cut + 1;
    }
  }
  void file(const PathString& rel, std::size_t size,
            DWORD attributes = FILE_ATTRIBUTE_NORMAL) const {
    const std::size_t cut = rel.rfind(L'\\');
    if (cut != PathString::npos) dir(rel.substr(0, cut));
    HANDLE h = CreateFileW((L"\\\\?\\" + path(rel)).c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, attributes, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string data(size, 'x');
    DWORD written = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(h);
  }
  [[nodiscard]] bool exists(const PathString& rel) const {
    return GetFileAttributesW((L"\\\\?\\" + path(rel)).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

 private:
  PathString root_;
};

std::map<std::string, std::pair<std::string, std::uint64_t>> by_path(const ScanReport& r) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  for (const auto& d : r.dirs) out[d.path] = {d.project, d.bytes};
  return out;
}

TEST(Classify, AttributesAndReparseTags) {
  constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY, kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  struct Case {
    const char* what;
    DWORD attributes, tag;
    EntryType type;
  } cases[] = {
      {"directory", kDir, 0, EntryType::kDirectory},
      {"file", FILE_ATTRIBUTE_ARCHIVE, 0, EntryType::kFile},
      {"read-only file", FILE_ATTRIBUTE_READONLY, 0, EntryType::kFile},
      {"symbolic link to a directory", kDir | kReparse, IO_REPARSE_TAG_SYMLINK, EntryType::kLink},
      {"symbolic link to a file", kReparse, IO_REPARSE_TAG_SYMLINK, EntryType::kLink},
      {"junction or volume mount point", kDir | kReparse, IO_REPARSE_TAG_MOUNT_POINT,
       EntryType::kLink},
      {"a tag that reads as 0 (wine)", kDir | kReparse, 0, EntryType::kLink},
      {"deduplicated file: no name surrogate", FILE_ATTRIBUTE_ARCHIVE | kReparse, 0x80000013u,
       EntryType::kFile},
      {"cloud folder: no name surrogate", kDir | kReparse, 0x9000701Au, EntryType::kDirectory},
      {"tag without the reparse attribute", kDir, IO_REPARSE_TAG_SYMLINK, EntryType::kDirectory},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::classify(c.attributes, c.tag), c.type) << c.what;
}

TEST(WindowsPaths, ComponentsKindAndProject) {
  struct Case {
    PathString root, path;
    std::string kind, project;
  } cases[] = {
      {L"D:\\code", L"D:\\code\\node_modules", "node_modules", "node_modules"},
      {L"D:\\code", L"D:\\code\\webapp\\node_modules", "node_modules", "webapp/node_modules"},
      {L"D:\\code", L"D:\\code\\webapp\\packages\\ui\\node_modules", "node_modules",
       "webapp/packages"},
      {L"D:\\code\\", L"D:\\code\\svc\\target", "target", "svc/target"},
      {L"D:/code", L"D:/code\\svc\\target", "target", "svc/target"},
      {L"D:\\\\code\\\\", L"D:\\\\code\\\\svc\\target", "target", "svc/target"},
      {L"D:\\code\\.", L"D:\\code\\.\\dist", "dist", "dist"},
      {L"D:\\", L"D:\\dist", "dist", "dist"},
      {L"D:", L"D:dist", "dist", "dist"},
      {L"D:code", L"D:code\\x\\venv", "venv", "x/venv"},
      {L"\\code", L"\\code\\x\\venv", "venv", "x/venv"},
      {L"code", L"code\\x\\out", "out", "x/out"},
      {L"\\\\server\\share", L"\\\\server\\share\\p\\dist", "dist", "p/dist"},
      {L"\\\\server\\share\\", L"\\\\server\\share\\dist", "dist", "dist"},
      {L"//server/share/code", L"//server/share/code\\a\\build", "build", "a/build"},
      {L"\\\\?\\C:\\code", L"\\\\?\\C:\\code\\a\\build", "build", "a/build"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share\\a\\b\\c\\out", "out", "a/b"},
  };
  for (const auto& c : cases) {
    const std::string what = platform::to_text_lossy(c.path);
    EXPECT_EQ(kind_of(c.path), c.kind) << what;
    EXPECT_EQ(project_of(c.root, c.path), c.project) << what;
  }
  // A root alone has no name.
  for (PathString root : {L"D:\\", L"D:", L"\\", L"\\\\server\\share", L"\\\\?\\C:\\"}) {
    EXPECT_EQ(kind_of(root), "") << platform::to_text_lossy(root);
    auto parts = platform::path_components(root);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(platform::is_root_component(parts[0]));
  }
  EXPECT_FALSE(platform::is_root_component(L"code"));
  EXPECT_FALSE(platform::is_root_component(L"a.b"));
}

TEST(WindowsPaths, JoinUsesABackslash) {
  struct Case {
    PathString base, name, joined;
  } cases[] = {
      {L"C:\\code", L"x", L"C:\\code\\x"},
      {L"C:\\code\\", L"x", L"C:\\code\\x"},
      {L"C:/code/", L"x", L"C:/code/x"},
      {L"C:/code", L"x", L"C:/code\\x"},
      {L"C:", L"x", L"C:x"},
      {L"", L"x", L"x"},
  };
  for (auto c : cases) {
    platform::join_path(c.base, c.name);
    EXPECT_EQ(c.base, c.joined) << platform::to_text_lossy(c.joined);
  }
}

TEST(WindowsText, LossyUtf16AndNative) {
  struct Case {
    PathString in;
    std::string out;
  } cases[] = {
      {L"plain", "plain"},
      {L"\u76EE\u5F55", "目录"},
      {PathString{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},  // a pair: one character
      {PathString{L'a', 0xD800, L'b'}, std::string("a") + kFffd + "b"},
      {PathString{0xDC00}, kFffd},
      {PathString{0xD83D}, kFffd},                               // high at the end
      {PathString{0xDE00, 0xD83D}, std::string(kFffd) + kFffd},  // reversed pair
      {PathString{0xD83D, 0xD83D, 0xDE00}, std::string(kFffd) + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::to_text_lossy(c.in), c.out) << c.out;
  EXPECT_EQ(platform::to_native("目录/é"), L"\u76EE\u5F55/\u00E9");
  EXPECT_EQ(platform::to_native("a\xFF"), PathString(L"a\uFFFD"));
  EXPECT_EQ(platform::to_native(std::string("a\0b", 3)), PathString(L"a\0b", 3));
}

TEST(WindowsText, ErrorTextHasTheSystemMessageAndTheCode) {
  // The words are the system's (wine's differ from Windows'); the form is ours.
  for (int code : {2, 3, 5, 32, 145, 267}) {
    const std::string text = platform::error_text(code);
    const std::string tail = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const char last = text[text.size() - tail.size() - 1];
    EXPECT_TRUE(last != ' ' && last != '\n' && last != '\r' && last != '\t') << text;
  }
  // A code the system has no message for.
  EXPECT_TRUE(std::regex_match(platform::error_text(0x2000BEEF),
                               std::regex(R"(OS Error 536919791 \(FormatMessageW\(\) returned )"
                                          R"(error [1-9][0-9]*\))")))
      << platform::error_text(0x2000BEEF);
}

TEST(WindowsTrees, RootSpellingsGiveThePathsAsSpelt) {
  WinTree t;
  t.file(L"r\\web\\dist\\f", 3);
  t.file(L"r\\node_modules\\f", 5);
  const std::string r = t.text(L"r");
  std::string forward = r;
  for (char& c : forward) c = c == '\\' ? '/' : c;

  const PathString cwd_before = fs::current_path().native();
  SetCurrentDirectoryW(t.root().c_str());
  const std::string drive = r.substr(0, 2);  // "C:"
  // A share of the drive: under wine (WINEPREFIX set) wine.sh makes
  // \\trovella\c one; on Windows the administrative share \\localhost\C$ is one.
  const std::string unc = (std::getenv("WINEPREFIX") ? std::string("\\\\trovella\\c")
                                                     : "\\\\localhost\\" + r.substr(0, 1) + "$") +
                          r.substr(2);
  struct Case {
    std::string root, prefix;
  } cases[] = {
      {unc, unc + "\\"},
      {"\\\\?\\UNC\\" + unc.substr(2) + "\\", "\\\\?\\UNC\\" + unc.substr(2) + "\\"},
      {r, r + "\\"},
      {r + "\\", r + "\\"},
      {forward, forward + "\\"},
      {forward + "/", forward + "/"},
      {"\\\\?\\" + r, "\\\\?\\" + r + "\\"},
      {"r", "r\\"},                       // relative to the current folder
      {drive + "r", drive + "r\\"},       // relative to the drive's current folder
      {r.substr(2), r.substr(2) + "\\"},  // from the current drive's root
  };
  for (const auto& c : cases) {
    auto scanned = run_scan(quiet(), c.root, {});
    ASSERT_TRUE(scanned.ok()) << c.root << ": " << scanned.error();
    const std::map<std::string, std::pair<std::string, std::uint64_t>> want = {
        {c.prefix + "web\\dist", {"web/dist", 3}},
        {c.prefix + "node_modules", {"node_modules", 5}},
    };
    EXPECT_EQ(by_path(scanned.value()), want) << c.root;
  }
  // A cleanup bound to a root spelt with forward slashes, with the paths that
  // scan reported.
  auto scanned = run_scan(quiet(), forward, {});
  ASSERT_TRUE(scanned.ok());
  std::vector<std::string> paths;
  for (const auto& d : scanned.value().dirs) paths.push_back(d.path);
  DeleteReport removed = run_delete(quiet(), paths, forward);
  EXPECT_EQ(removed.ok, 2u);
  EXPECT_EQ(removed.freed_bytes, 8u);
  EXPECT_FALSE(t.exists(L"r\\web\\dist"));
  EXPECT_TRUE(t.exists(L"r\\web"));
  SetCurrentDirectoryW(cwd_before.c_str());
}

TEST(WindowsTrees, ReadOnlyFilesAndFoldersAreRemoved) {
  WinTree t;
  t.file(L"a\\ro", 10, FILE_ATTRIBUTE_READONLY);
  t.file(L"a\\sub\\ro2", 20, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  t.file(L"a\\sub\\plain", 5);
  t.dir(L"a\\rodir");
  t.file(L"a\\rodir\\f", 1, FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW(t.path(L"a\\rodir").c_str(), FILE_ATTRIBUTE_READONLY);
  DeleteReport r = run_delete(quiet(), {t.text(L"a")});
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 36u);
  EXPECT_FALSE(t.exists(L"a"));
}

TEST(WindowsTrees, AFileHeldOpenWithoutDeleteSharingStopsItsPath) {
  WinTree t;
  t.file(L"a\\held", 10);
  HANDLE held = CreateFileW(t.path(L"a\\held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  DeleteReport r = run_delete(quiet(), {t.text(L"a")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].error, platform::error_text(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(r.freed_bytes, 0u);
  EXPECT_TRUE(t.exists(L"a\\held"));
  CloseHandle(held);
  r = run_delete(quiet(), {t.text(L"a")});
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 10u);
}

TEST(WindowsTrees, ANameShownWithAReplacementIsCleanedByThatText) {
  WinTree t;
  // U+FFFD in a real name: the text that a cleanup sends is matched against
  // the listing, which finds this one entry.
  t.file(PathString{L'b', 0xFFFD, L'x'} + L"\\node_modules\\f", 4);
  t.file(L"other\\node_modules\\f", 1);
  auto scanned = run_scan(quiet(), t.text(), {});
  ASSERT_TRUE(scanned.ok());
  const std::string shown = t.text() + "\\b" + kFffd + "x\\node_modules";
  ASSERT_EQ(by_path(scanned.value()).count(shown), 1u);
  DeleteReport r = run_delete(quiet(), {shown}, t.text());
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 4u);
  EXPECT_FALSE(t.exists(PathString{L'b', 0xFFFD, L'x'} + L"\\node_modules"));
  EXPECT_TRUE(t.exists(L"other\\node_modules"));
}

TEST(WindowsTrees, NamesThatAreNotValidUtf16) {
  WinTree t;
  // Two folders whose names differ only in their unpaired surrogates show as
  // one text; a third stands alone.
  const PathString lone{L'b', 0xD800, L'x'};
  const PathString twin1{L't', 0xD801}, twin2{L't', 0xDC05};
  if (!CreateDirectoryW((L"\\\\?\\" + t.path(lone)).c_str(), nullptr)) {
    // wine keeps names as UTF-8 on the Linux side and refuses these; NTFS
    // takes them. The lossy text itself is tested above, and the
    // matching by text in ANameShownWithAReplacementIsCleanedByThatText.
    GTEST_SKIP() << "this file system refuses names that are not valid UTF-16 (error "
                 << GetLastError() << ")";
  }
  t.file(lone + L"\\node_modules\\f", 4);
  t.file(twin1 + L"\\f", 1);
  t.file(twin2 + L"\\f", 2);
  auto scanned = run_scan(quiet(), t.text(), {});
  ASSERT_TRUE(scanned.ok());
  ASSERT_EQ(scanned.value().dirs.size(), 1u);
  const CleanableDir& d = scanned.value().dirs[0];
  const std::string shown = t.text() + "\\b" + kFffd + "x\\node_modules";
  EXPECT_EQ(d.path, shown);
  EXPECT_EQ(d.project, std::string("b") + kFffd + "x/node_modules");

  // Cleaned by the text the scan showed; the look-alikes are refused.
  const std::string twins = t.text() + "\\t" + kFffd;
  DeleteReport r = run_delete(quiet(), {shown, twins}, t.text());
  EXPECT_EQ(r.ok, 1u);
  EXPECT_EQ(r.freed_bytes, 4u);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].error,
            std::string("ambiguous name: 2 entries are shown as \"t") + kFffd + "\"");
  EXPECT_FALSE(t.exists(lone + L"\\node_modules"));
  EXPECT_TRUE(t.exists(twin1) && t.exists(twin2));
}

TEST(WindowsTrees, DeeperThanMaxPathScannedAndRemoved) {
  WinTree t;
  PathString chain;
  for (int i = 0; i < 40; ++i) chain += (i ? L"\\" : L"") + PathString(L"abcdefghij");
  t.file(chain + L"\\target\\deeper\\f", 9);
  t.file(chain + L"\\own", 2);
  ASSERT_TRUE(t.exists(chain + L"\\target\\deeper\\f"));
  auto scanned = run_scan(quiet(), t.text(), {});
  ASSERT_TRUE(scanned.ok());
  ASSERT_EQ(scanned.value().dirs.size(), 1u);
  const CleanableDir& d = scanned.value().dirs[0];
  EXPECT_GT(d.path.size(), 400u);
  EXPECT_EQ(d.path, t.text(chain + L"\\target"));
  EXPECT_EQ(d.bytes, 9u);
  EXPECT_EQ(d.project, "abcdefghij/abcdefghij");
  EXPECT_EQ(dir_size(t.path(chain)), 11u);

  DeleteReport r = run_delete(quiet(), {t.text(L"abcdefghij")}, t.text());
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 11u);
  EXPECT_FALSE(t.exists(L"abcdefghij"));
}

TEST(WindowsTrees, RemovalErrors) {
  WinTree t;
  t.file(L"file", 3);
  t.file(L"d\\x", 1);
  const std::string missing = platform::remove_tree(t.text(L"missing")).error;
  EXPECT_TRUE(missing == platform::error_text(2) || missing == platform::error_text(3)) << missing;
  EXPECT_EQ(platform::remove_tree(t.text(L"no\\such\\dir")).error, platform::error_text(3));
  EXPECT_EQ(platform::remove_tree(t.text(L"file")).error, platform::error_text(267));
  EXPECT_EQ(platform::remove_tree(t.text(L"d") + std::string("\0x", 2)).error,
            "strings passed to WinAPI cannot contain NULs");
  EXPECT_EQ(platform::remove_tree(t.text(L"d\\..")).error, platform::error_text(123));
  EXPECT_EQ(platform::remove_tree("").error, platform::error_text(3));
  EXPECT_TRUE(t.exists(L"file"));
  EXPECT_TRUE(t.exists(L"d\\x"));
  // The size of what cannot be removed as a tree.
  EXPECT_EQ(dir_size(t.path(L"file")), 3u);
  EXPECT_EQ(dir_size(t.path(L"missing")), 0u);
}

TEST(WindowsTrees, ListingsCarryWhatMeasuringNeeds) {
  WinTree t;
  t.file(L"d\\f", 1234);
  t.dir(L"d\\sub");
  auto opened = platform::open_dir(t.path(L"d"), platform::Follow::kNo);
  ASSERT_TRUE(opened);
  const platform::Dir& d = *opened;
  platform::DirReader reader(d);
  platform::Entry e;
  std::map<PathString, EntryType> seen;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  while (reader.next(e)) {
    seen[PathString(e.name)] = e.type;
    if (e.type != EntryType::kFile) continue;
    const auto got = reader.info(e);
    ASSERT_TRUE(got);
    const platform::EntryInfo& info = *got;
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.length, 1234u);
    EXPECT_EQ(reader.file_length(e), 1234u);
    EXPECT_NE(info.file_id, 0u);
    EXPECT_LE(std::abs(info.modified - now), 120);
  }
  EXPECT_FALSE(reader.error());
  EXPECT_EQ(seen, (std::map<PathString, EntryType>{{L"f", EntryType::kFile},
                                                   {L"sub", EntryType::kDirectory}}));
  auto own = platform::dir_info(d);
  ASSERT_TRUE(own.has_value());
  EXPECT_LE(std::abs(own->modified - now), 120);
  const auto file = platform::open_subdir(d, L"f");
  EXPECT_EQ(file.error().code(), 267);
  EXPECT_EQ(file.error().kind(), platform::ErrorKind::kNotDirectory);
  EXPECT_FALSE(platform::open_subdir(d, L".."));
  EXPECT_FALSE(platform::open_subdir(d, L"sub:stream"));
  EXPECT_TRUE(platform::open_subdir(d, L"sub"));
  EXPECT_FALSE(platform::open_dir(t.path(L"d\\f"), platform::Follow::kYes));
  EXPECT_TRUE(platform::is_directory(t.path(L"d")));
  EXPECT_FALSE(platform::is_directory(t.path(L"d\\f")));
}

TEST(WindowsTrees, FoldersBelowHiddenOrProgramFoldersAreMarked) {
  WinTree t;
  // Path below the root -> whether a hidden or program folder lies between.
  const std::map<std::wstring, bool> table = {
      {L"AppData\\Local\\Programs\\app\\resources\\app\\node_modules", true},  // attribute
      {L"Program Files\\tool\\node_modules", true},
      {L"program files (x86)\\x\\dist", true},  // names compare without case
      {L"Windows\\build", true},
      {L".nvm\\versions\\node\\lib\\node_modules", true},
      {L"WindowsApps\\out", false},
      {L"code\\web\\node_modules", false},
      {L"code\\.venv", false},  // its own name does not count
  };
  for (const auto& [rel, hidden] : table) t.file(rel + L"\\f", 1);
  ASSERT_TRUE(SetFileAttributesW((L"\\\\?\\" + t.path(L"AppData")).c_str(), FILE_ATTRIBUTE_HIDDEN));
  if (!(GetFileAttributesW((L"\\\\?\\" + t.path(L"AppData")).c_str()) & FILE_ATTRIBUTE_HIDDEN)) {
    GTEST_SKIP() << "this file system keeps no hidden attribute";
  }
  std::map<std::string, bool> want;
  std::map<std::string, bool> unmarked;
  for (const auto& [rel, hidden] : table) {
    want[t.text(rel)] = hidden;
    if (!hidden) unmarked[t.text(rel)] = false;
  }
  const auto marks = [](const ScanReport& r) {
    std::map<std::string, bool> out;
    for (const auto& d : r.dirs) out[d.path] = d.in_hidden;
    return out;
  };
  auto scanned = run_scan(quiet(), t.text(), {});
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(marks(scanned.value()), want);
  ScanOptions skip;
  skip.skip_hidden = true;
  scanned = run_scan(quiet(), t.text(), {}, skip);
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(marks(scanned.value()), unmarked);
}

}  // namespace
}  // namespace trovella::engine
