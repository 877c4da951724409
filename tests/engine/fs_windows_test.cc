// The Windows side of the file-system seam, under wine in CI: how listings
// are classified, Windows path spellings, UTF-16 names, error texts, and real
// trees scanned and removed (read-only files, depth beyond MAX_PATH). What a
// cleanup resolves, names that are not valid UTF-16 included, is tested on
// both platforms in cleanup_identity_test.cc.
//
// What wine cannot show: it creates no symbolic links (CreateSymbolicLinkW
// makes nothing) and no junctions, and reads every reparse tag as 0 (a Linux
// symbolic link shows as a directory with the reparse attribute and tag 0,
// and opening or deleting it acts on its target). Links are therefore tested
// here on constructed listings (Classify); the portable tests leave out their
// rows with links where testing::links_possible() says none can be made.
#include "engine/platform/fs.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <vector>

#include "engine/measuring.h"
#include "engine/platform/fs_windows_internal.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "engine/walk/paths.h"
#include "tree.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using platform::EntryType;
using platform::ErrorCode;
using platform::PathString;

using testing::capture;
using testing::kFffd;
using testing::TempTree;

// Sets the attributes of `rel` in `t`, through its "\\?\" form.
void set_attributes(const TempTree& t, const std::string& rel, DWORD attributes) {
  // A fatal assertion leaves just this helper, so the calling test goes on after a failure here.
  // The prefix lifts the MAX_PATH limit but also switches off path normalisation, so what follows
  // it has to be absolute and spelt with backslashes.
  ASSERT_TRUE(SetFileAttributesW((L"\\\\?\\" + t.native(rel).native()).c_str(), attributes));
}

// Keyed by path, so that a comparison does not depend on the order in which a scan reports its
// folders. Two entries with the same path would leave just the later one.
std::map<std::string, std::pair<std::string, std::uint64_t>> by_path(const ScanReport& r) {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  for (const auto& d : r.dirs) out[d.path] = {d.project, d.bytes};
  return out;
}

// The tag counts only when the reparse attribute is set, as the last row shows. With it set, a tag
// makes a link if it has the name-surrogate bit, 0x20000000: the symbolic link and mount point
// tags have it, 0x80000013 and 0x9000701A do not and keep the type their directory attribute
// gives. A tag of 0 lacks the bit too, yet has to come out as a link, so that it is not entered as
// a folder.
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
    // Server and share together, or the "\\?\" prefix with its drive, count as one component. The
    // assertion is fatal because the next line reads parts[0].
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_TRUE(platform::is_root_component(parts[0]));
  }
  // An ordinary name is no root, with or without a dot in it.
  EXPECT_FALSE(platform::is_root_component(L"code"));
  EXPECT_FALSE(platform::is_root_component(L"a.b"));
}

// A separator is added only where the base does not end in one, of either kind. "C:" gets none:
// "C:x" is relative to the drive's current folder, while "C:\x" would be a different place, at the
// drive's root. An empty base gives the name alone, since a leading backslash would make it start
// from the root.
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
  // Each case is taken by value because join_path changes its first argument in place.
  for (auto c : cases) {
    platform::join_path(c.base, c.name);
    EXPECT_EQ(c.base, c.joined) << platform::to_text_lossy(c.joined);
  }
}

// Each surrogate without its partner becomes one U+FFFD. The pair D83D DE00 is 0x10000 + 0x3D *
// 0x400 + 0x200 = U+1F600, the four bytes F0 9F 98 80. In the last row the first high surrogate is
// followed by another high one: it is replaced alone, and the second must still be free to pair
// with DE00.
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
  // Forward slashes stay as they are: this converts the encoding, not the spelling of the path.
  EXPECT_EQ(platform::to_native("目录/é"), L"\u76EE\u5F55/\u00E9");
  EXPECT_EQ(platform::to_native("a\xFF"), PathString(L"a\uFFFD"));
  // Both strings are built with an explicit length of 3, since a plain literal would end at the
  // NUL. The conversion has to go by length as well, or "b" would be lost.
  EXPECT_EQ(platform::to_native(std::string("a\0b", 3)), PathString(L"a\0b", 3));
}

// The code at the end has bit 29 set, which Windows reserves for application-defined codes, so no
// system message exists for it; 0x2000BEEF is 536919791 in decimal. The fallback text names that
// code and also the error FormatMessageW itself gave, which may be any number but 0.
TEST(WindowsText, ErrorTextHasTheSystemMessageAndTheCode) {
  // The words are the system's (wine's differ from Windows'); the form is ours.
  for (int code : {2, 3, 5, 32, 145, 267}) {
    const std::string text = platform::error_text(code);
    const std::string tail = " (os error " + std::to_string(code) + ")";
    // Fatal, because the lines below subtract the tail's length and then read the character before
    // it: there must be at least one character of message.
    ASSERT_GT(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // System messages end in a line break, which has to be trimmed before the code is appended.
    const char last = text[text.size() - tail.size() - 1];
    EXPECT_TRUE(last != ' ' && last != '\n' && last != '\r' && last != '\t') << text;
  }
  // A code the system has no message for.
  EXPECT_TRUE(std::regex_match(platform::error_text(0x2000BEEF),
                               std::regex(R"(OS Error 536919791 \(FormatMessageW\(\) returned )"
                                          R"(error [1-9][0-9]*\))")))
      << platform::error_text(0x2000BEEF);
}

// One folder is scanned through many spellings of its root. The reported paths must begin with the
// root exactly as given, with a backslash added only if it ends in no separator, so a root with
// forward slashes gives mixed paths. The project keeps forward slashes throughout.
TEST(WindowsTrees, RootSpellingsGiveThePathsAsSpelt) {
  TempTree t;
  t.file("r/web/dist/f", 3);
  t.file("r/node_modules/f", 5);
  const std::string r = t.path("r");
  std::string forward = r;
  for (char& c : forward) c = c == '\\' ? '/' : c;

  // The rows for "r", for the drive followed by "r" and for the path without its drive depend on
  // the current folder or drive, so the tree's root has to be current while they are scanned.
  testing::CwdGuard cwd(t.native());
  // Takes the tree's path to start with a drive letter: for C:\tmp\r the drive is "C:", and the
  // "\tmp\r" left after it serves both the share and the row without a drive.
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
    auto scanned = run_scan(capture(), c.root, {});
    ASSERT_TRUE(scanned.ok()) << c.root << ": " << scanned.error();
    const std::map<std::string, std::pair<std::string, std::uint64_t>> want = {
        {c.prefix + "web\\dist", {"web/dist", 3}},
        {c.prefix + "node_modules", {"node_modules", 5}},
    };
    EXPECT_EQ(by_path(scanned.value()), want) << c.root;
  }
  // A cleanup bound to a root spelt with forward slashes, with the paths that
  // scan reported.
  auto scanned = run_scan(capture(), forward, {});
  ASSERT_TRUE(scanned.ok());
  std::vector<std::string> paths;
  for (const auto& d : scanned.value().dirs) paths.push_back(d.path);
  // The root has forward slashes while the paths go on with backslashes, so the cleanup has to
  // recognise them as lying below it by components, not by one fixed separator.
  DeleteReport removed = run_delete(capture(), paths, forward);
  EXPECT_EQ(removed.ok, 2u);
  // The 3 bytes of web/dist and the 5 of node_modules.
  EXPECT_EQ(removed.freed_bytes, 8u);
  EXPECT_FALSE(t.exists("r/web/dist"));
  EXPECT_TRUE(t.exists("r/web"));
}

// Windows refuses to delete a file or folder while it has the read-only attribute, so the cleanup
// has to deal with the attribute at each level, the folder rodir included.
TEST(WindowsTrees, ReadOnlyFilesAndFoldersAreRemoved) {
  TempTree t;
  t.file("a/ro", 10);
  set_attributes(t, "a/ro", FILE_ATTRIBUTE_READONLY);
  t.file("a/sub/ro2", 20);
  set_attributes(t, "a/sub/ro2", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  t.file("a/sub/plain", 5);
  t.file("a/rodir/f", 1);
  set_attributes(t, "a/rodir/f", FILE_ATTRIBUTE_READONLY);
  set_attributes(t, "a/rodir", FILE_ATTRIBUTE_READONLY);
  DeleteReport r = run_delete(capture(), {t.path("a")});
  // The message is evaluated only when the expectation fails, and then the list has a first
  // element; on success failed[0] is not touched.
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  // 10 + 20 + 5 + 1, so the read-only files count like the plain one.
  EXPECT_EQ(r.freed_bytes, 36u);
  EXPECT_FALSE(t.exists("a"));
}

// Closes the handle it is given after 300 ms, as a scanner lets go of a file.
DWORD WINAPI close_later(void* handle) {
  Sleep(300);
  CloseHandle(static_cast<HANDLE>(handle));
  return 0;
}

TEST(WindowsTrees, AFileHeldForAMomentIsWaitedForAndRemoved) {
  TempTree t;
  t.file("a/b/held", 10);
  t.file("a/c", 5);
  // Without FILE_SHARE_DELETE, opening the file for deletion fails with a sharing violation until
  // this handle is closed.
  HANDLE held = CreateFileW(t.native("a/b/held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // From here the thread owns the handle, and the test must not close it too. The cleanup starts
  // while the file is still held, so it succeeds only by trying again until the handle is gone.
  HANDLE thread = CreateThread(nullptr, 0, close_later, held, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  DeleteReport r = run_delete(capture(), {t.path("a")});
  // Closing a thread's handle does not end the thread. Waiting first makes sure the file is
  // released before the tree goes out of scope, even if the cleanup gave up early.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 15u);
  EXPECT_FALSE(t.exists("a"));
}

TEST(WindowsTrees, AFileHeldOpenWithoutDeleteSharingStopsItsPath) {
  TempTree t;
  t.file("a/held", 10);
  HANDLE held = CreateFileW(t.native("a/held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The handle stays open for the whole call, so waiting does not help and the path has to end as
  // a failure.
  DeleteReport r = run_delete(capture(), {t.path("a")});
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].error, platform::error_text(ERROR_SHARING_VIOLATION) +
                                   ": a file is in use by another program; close it and try again");
  EXPECT_EQ(r.freed_bytes, 0u);
  EXPECT_TRUE(t.exists("a/held"));
  CloseHandle(held);
  // The failed attempt must leave the path fit for another: once the handle is closed, the same
  // call removes it and counts all 10 bytes.
  r = run_delete(capture(), {t.path("a")});
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 10u);
}

TEST(WindowsTrees, DeeperThanMaxPathScannedAndRemoved) {
  TempTree t;
  std::string chain;
  // 40 names of 10 letters with 39 separators make 439 characters, well over the 260 of MAX_PATH
  // even before the root is put in front.
  for (int i = 0; i < 40; ++i) chain += (i ? "/" : "") + std::string("abcdefghij");
  t.file(chain + "/target/deeper/f", 9);
  t.file(chain + "/own", 2);
  ASSERT_TRUE(t.exists(chain + "/target/deeper/f"));
  auto scanned = run_scan(capture(), t.root(), {});
  ASSERT_TRUE(scanned.ok());
  // Only target is cleanable; the 2 bytes of "own" beside it are in no reported folder, but
  // dir_size of the whole chain counts them, hence 9 here and 11 below.
  ASSERT_EQ(scanned.value().dirs.size(), 1u);
  const CleanableDir& d = scanned.value().dirs[0];
  EXPECT_GT(d.path.size(), 400u);
  EXPECT_EQ(d.path, t.path(chain + "/target"));
  EXPECT_EQ(d.bytes, 9u);
  EXPECT_EQ(d.project, "abcdefghij/abcdefghij");
  EXPECT_EQ(platform::dir_size(t.native(chain)), 11u);

  // Starts from the topmost folder, so the removal has to go down all 40 levels and come back up.
  DeleteReport r = run_delete(capture(), {t.path("abcdefghij")}, t.root());
  EXPECT_TRUE(r.failed.empty()) << r.failed[0].error;
  EXPECT_EQ(r.freed_bytes, 11u);
  EXPECT_FALSE(t.exists("abcdefghij"));
}

// A file measures as its own length and a missing path as 0, so a 0 does not tell an empty folder
// from one that is not there.
TEST(WindowsTrees, SizeOfWhatIsNoTree) {
  TempTree t;
  t.file("file", 3);
  EXPECT_EQ(platform::dir_size(t.native("file")), 3u);
  EXPECT_EQ(platform::dir_size(t.native("missing")), 0u);
}

TEST(WindowsTrees, ListingsCarryWhatMeasuringNeeds) {
  TempTree t;
  t.file("d/f", 1234);
  t.dir("d/sub");
  auto opened = platform::open_dir(t.native("d"), platform::Follow::kNo);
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
  EXPECT_FALSE(platform::open_dir(t.native("d/f"), platform::Follow::kYes));
  EXPECT_TRUE(platform::is_directory(t.native("d")));
  EXPECT_FALSE(platform::is_directory(t.native("d/f")));
}

TEST(WindowsTrees, FoldersBelowHiddenOrProgramFoldersAreMarked) {
  TempTree t;
  // Path below the root -> whether a hidden or program folder lies between.
  const std::map<std::string, bool> table = {
      {"AppData/Local/Programs/app/resources/app/node_modules", true},  // attribute
      {"Program Files/tool/node_modules", true},
      {"program files (x86)/x/dist", true},  // names compare without case
      {"Windows/build", true},
      {".nvm/versions/node/lib/node_modules", true},
      {"WindowsApps/out", false},
      {"code/web/node_modules", false},
      {"code/.venv", false},  // its own name does not count
  };
  for (const auto& [rel, hidden] : table) t.file(rel + "/f", 1);
  // Only the topmost folder gets the attribute, so the mark has to carry down through five more
  // folders to node_modules.
  set_attributes(t, "AppData", FILE_ATTRIBUTE_HIDDEN);
  if (!(GetFileAttributesW(t.native("AppData").c_str()) & FILE_ATTRIBUTE_HIDDEN)) {
    GTEST_SKIP() << "this file system keeps no hidden attribute";
  }
  std::map<std::string, bool> want;
  std::map<std::string, bool> unmarked;
  for (const auto& [rel, hidden] : table) {
    want[t.path(rel)] = hidden;
    // What a scan that skips hidden folders should still report. WindowsApps/out is among them:
    // program folders are matched by whole name, so beginning with "Windows" is not enough.
    if (!hidden) unmarked[t.path(rel)] = false;
  }
  const auto marks = [](const ScanReport& r) {
    std::map<std::string, bool> out;
    for (const auto& d : r.dirs) out[d.path] = d.in_hidden;
    return out;
  };
  auto scanned = run_scan(capture(), t.root(), {});
  ASSERT_TRUE(scanned.ok());
  // By default the folders below hidden ones are still reported, just marked; with skip_hidden
  // they are left out altogether.
  EXPECT_EQ(marks(scanned.value()), want);
  ScanOptions skip;
  skip.skip_hidden = true;
  scanned = run_scan(capture(), t.root(), {}, skip);
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(marks(scanned.value()), unmarked);
}

// What a file's other names mean for the figures: a node_modules of hard
// links into a store outside it (pnpm's shape) holds space that stays, and
// a target holding a binary and its hard link (Cargo's) counts it once; a
// cleanup of both gives back what the scan promised, disk_bytes less
// shared_bytes, as on Linux.
TEST(WindowsLinks, HardLinksInsideAndOutsideAFolder) {
  TempTree t;
  t.file("store/a", 100000);
  t.file("r/web/package.json", 2);
  t.dir("r/web/node_modules");
  t.file("r/web/node_modules/own", 3000);
  t.file("r/rs/target/debug/app", 200000);
  t.dir("r/rs/target/debug/deps");
  auto link = [&](const std::string& from, const std::string& to) {
    return CreateHardLinkW((L"\\\\?\\" + t.native(to).native()).c_str(),
                           (L"\\\\?\\" + t.native(from).native()).c_str(), nullptr) != 0;
  };
  if (!link("store/a", "r/web/node_modules/a")) GTEST_SKIP() << "no hard links here";
  ASSERT_TRUE(link("r/rs/target/debug/app", "r/rs/target/debug/deps/app-0123"));

  auto scanned = run_scan(std::make_shared<testing::CaptureEmitter>(), t.path("r"), {});
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  std::map<std::string, CleanableDir> found;
  for (const auto& d : scanned.value().dirs) found[d.kind] = d;
  ASSERT_EQ(found.size(), 2u);
  const CleanableDir& web = found["node_modules"];
  const CleanableDir& rs = found["target"];
  EXPECT_EQ(web.bytes, 103000u);
  EXPECT_GE(web.shared_bytes, 100000u);
  EXPECT_GT(web.disk_bytes, web.shared_bytes);
  EXPECT_EQ(rs.bytes, 400000u);
  EXPECT_GE(rs.disk_bytes, 200000u);
  EXPECT_LT(rs.disk_bytes, 400000u);
  EXPECT_EQ(rs.shared_bytes, 0u);

  const DeleteReport r =
      run_delete(std::make_shared<testing::CaptureEmitter>(), {web.path, rs.path}, t.path("r"));
  ASSERT_EQ(r.ok, 2u) << to_json(r);
  EXPECT_EQ(r.freed_disk_bytes, web.disk_bytes - web.shared_bytes + rs.disk_bytes);
  EXPECT_TRUE(fs::exists(t.native("store/a")));
}

// The query by name in the port's place, answering for one name what the
// test says and counting what it is asked.
struct FakeStat {
  static inline std::vector<std::pair<HANDLE, PathString>> asked;
  static inline LONG status = 0;
  static inline ULONG links = 0;
  static LONG NTAPI query(POBJECT_ATTRIBUTES oa, PIO_STATUS_BLOCK, PVOID out, ULONG length,
                          int cls) {
    asked.emplace_back(oa->RootDirectory, PathString(oa->ObjectName->Buffer,
                                                     oa->ObjectName->Length / sizeof(wchar_t)));
    // FILE_STAT_INFORMATION: seven 64-bit values, then attributes, reparse
    // tag, link count and access, 72 bytes in all.
    if (cls != 68 || length < 72) return static_cast<LONG>(0xC0000004);
    if (status >= 0) std::memcpy(static_cast<char*>(out) + 64, &links, sizeof links);
    return status;
  }
};

// The port's query put back whatever the test did.
class StatByNameGuard {
 public:
  explicit StatByNameGuard(platform::StatByName fake) : real_(platform::set_stat_by_name(fake)) {}
  ~StatByNameGuard() { platform::set_stat_by_name(real_); }
  StatByNameGuard(const StatByNameGuard&) = delete;
  StatByNameGuard& operator=(const StatByNameGuard&) = delete;

 private:
  platform::StatByName real_;
};

// Each regular file's link count is asked by its name, relative to the
// listed directory's handle, without opening it; where the system has no
// such query (before Windows 10 1709) or refuses its class, each file is
// opened for its attributes instead, and a refusal is not asked again. Wine
// answers the query of its own, so the query is a fake here.
TEST(WindowsLinks, AskedByNameRelativeToTheDirectoryElseByOpening) {
  TempTree t;
  t.file("d/one", 10);
  t.file("d/two", 10);
  t.dir("d/sub");
  ASSERT_TRUE(CreateHardLinkW((L"\\\\?\\" + t.native("d/two-again").native()).c_str(),
                              (L"\\\\?\\" + t.native("d/two").native()).c_str(), nullptr));
  auto opened = platform::open_dir(t.native("d"), platform::Follow::kNo);
  ASSERT_TRUE(opened);
  const HANDLE handle = platform::DirAccess::handle(*opened);
  // Name -> links, as the reader gives them.
  auto links = [&] {
    std::map<PathString, std::uint64_t> out;
    platform::DirReader reader(*opened);
    platform::Entry e;
    while (reader.next(e)) {
      const auto info = reader.info(e);
      if (info) out[PathString(e.name)] = info->links;
    }
    return out;
  };
  using Links = std::map<PathString, std::uint64_t>;
  StatByNameGuard guard(&FakeStat::query);

  FakeStat::asked.clear();
  FakeStat::status = 0;
  FakeStat::links = 7;
  EXPECT_EQ(links(), (Links{{L"one", 7}, {L"sub", 1}, {L"two", 7}, {L"two-again", 7}}));
  std::vector<PathString> names;
  for (const auto& [dir, name] : FakeStat::asked) {
    EXPECT_EQ(dir, handle);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<PathString>{L"one", L"two", L"two-again"}));  // files only

  // A system that knows the call but not the class: opened, and asked once.
  FakeStat::asked.clear();
  FakeStat::status = static_cast<LONG>(0xC0000003);  // STATUS_INVALID_INFO_CLASS
  EXPECT_EQ(links(), (Links{{L"one", 1}, {L"sub", 1}, {L"two", 2}, {L"two-again", 2}}));
  EXPECT_EQ(FakeStat::asked.size(), 1u);

  // No such call at all.
  platform::set_stat_by_name(nullptr);
  EXPECT_EQ(links(), (Links{{L"one", 1}, {L"sub", 1}, {L"two", 2}, {L"two-again", 2}}));
}

}  // namespace
}  // namespace trovella::engine
