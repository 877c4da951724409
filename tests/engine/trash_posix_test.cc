// `trovella-cli trash` on real trees: each folder is renamed, never copied,
// into the freedesktop.org Trash of its own file system with an info file
// that another Trash implementation (GIO's, through gvfs) reads back; where
// no Trash can take it, it stays where it was and nothing is left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;

using testing::cli;
using testing::CliRun;
using testing::Mounts;
using testing::TempTree;

// HOME and XDG_DATA_HOME for the command lines run in one scope.
class HomeEnv {
 public:
  HomeEnv(const std::string& home, const std::optional<std::string>& data) {
    save("HOME", home_);
    save("XDG_DATA_HOME", data_);
    setenv("HOME", home.c_str(), 1);
    if (data) {
      setenv("XDG_DATA_HOME", data->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }
  ~HomeEnv() {
    restore("HOME", home_);
    restore("XDG_DATA_HOME", data_);
  }
  HomeEnv(const HomeEnv&) = delete;
  HomeEnv& operator=(const HomeEnv&) = delete;

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void restore(const char* name, const std::optional<std::string>& was) {
    if (was) {
      setenv(name, was->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> home_, data_;
};

struct Node {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Node&, const Node&) = default;
};

Node node(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The info file's Path= value, checked against the format: the group
// header, the path, a deletion date of the form 2004-08-31T22:32:08.
std::string info_path(const std::string& info) {
  static const std::regex form(
      "\\[Trash Info\\]\nPath=([^\n]*)\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n");
  std::smatch m;
  if (!std::regex_match(info, m, form)) return "malformed: " + info;
  return m[1];
}

// What GIO lists in the Trash (`gio trash --list`: its URI, a tab, the
// original path, a line each) as the user with this HOME sees it, through
// gvfs on a D-Bus session of its own.
std::string gio_trash_list(const TempTree& t, const std::string& home) {
  const std::string run = t.dir("run");
  chmod(run.c_str(), 0700);
  const std::string command = "LC_ALL=C.UTF-8 HOME='" + home + "' XDG_RUNTIME_DIR='" + run +
                              "' dbus-run-session -- gio trash --list 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// A path as `gio trash --list` prints it: bytes beyond ASCII as \xNN.
std::string escaped(const std::string& path) {
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

nlohmann::json report_of(const CliRun& run) {
  return nlohmann::json::parse(run.out, nullptr, false);
}

// Into the home Trash, with and without XDG_DATA_HOME: the folders are
// renamed (same inode) into files/, two of one name get two names, the
// info files hold the absolute paths percent-encoded, and GIO lists both
// with their original paths. Nothing counts as freed.
TEST(TrashCommand, MovesFoldersIntoTheHomeTrashWithInfoThatGioReads) {
  for (const bool xdg : {false, true}) {
    TempTree t;
    const std::string home = t.dir("home");
    const std::string data = xdg ? t.dir("data") : home + "/.local/share";
    HomeEnv env(home, xdg ? std::optional(data) : std::nullopt);
    t.file("code/a b%ü/build/x/f", 5);
    t.file("code/other/build/g", 7);
    const std::string first = t.path("code/a b%ü/build");
    const std::string second = t.path("code/other/build");
    const Node before = node(first);

    const CliRun run = cli({"trash", "--root", t.path("code"), first, second});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const nlohmann::json r = report_of(run);
    EXPECT_EQ(r["ok"], 2);
    EXPECT_EQ(r["freed_bytes"], 0);
    EXPECT_TRUE(r["failed"].empty());
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));

    const std::string trash = data + "/Trash";
    EXPECT_EQ(node(trash + "/files/build"), before) << "moved by a rename, not copied";
    EXPECT_EQ(read_text(trash + "/files/build/x/f").size(), 5u);
    EXPECT_TRUE(fs::exists(trash + "/files/build.2/g"));
    EXPECT_EQ(info_path(read_text(trash + "/info/build.trashinfo")),
              t.root() + "/code/a%20b%25%C3%BC/build");
    EXPECT_EQ(info_path(read_text(trash + "/info/build.2.trashinfo")), second);

    const std::string listed = gio_trash_list(t, home);
    if (!xdg) {  // GIO takes XDG_DATA_HOME from the environment too; asked once is enough
      EXPECT_NE(listed.find("\t" + escaped(first) + "\n"), std::string::npos) << listed;
      EXPECT_NE(listed.find("\t" + second + "\n"), std::string::npos) << listed;
    }
  }
}

// A name already taken in files/ (left there without its info file) is
// neither replaced nor merged into: the folder gets the next name, and the
// info file written for the taken one goes again.
TEST(TrashCommand, ANameTakenInTheTrashIsNeverReplaced) {
  TempTree t;
  const std::string home = t.dir("home");
  HomeEnv env(home, std::nullopt);
  const std::string trash = home + "/.local/share/Trash";
  testing::put(trash + "/files/out/older", "1");
  testing::put(trash + "/files/dist/.keep", "");
  fs::remove(trash + "/files/dist/.keep");  // an empty one, which a plain rename would replace
  t.file("p/out/f", 2);
  t.file("p/dist/g", 3);
  const CliRun run = cli({"trash", t.path("p/out"), t.path("p/dist")});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(trash + "/files/out/older"));
  EXPECT_FALSE(fs::exists(trash + "/files/out/f"));
  EXPECT_TRUE(fs::exists(trash + "/files/out.2/f"));
  EXPECT_TRUE(fs::exists(trash + "/files/dist.2/g"));
  EXPECT_TRUE(fs::is_empty(trash + "/files/dist"));
  EXPECT_FALSE(fs::exists(trash + "/info/out.trashinfo"));
  EXPECT_FALSE(fs::exists(trash + "/info/dist.trashinfo"));
  EXPECT_EQ(info_path(read_text(trash + "/info/out.2.trashinfo")), t.path("p/out"));
}

// A file system of its own (an ext4 image on the disk, loop-mounted): the
// folder goes to that file system's .Trash-UID, made with mode 0700, its
// Path= relative to the mount's top, and GIO lists it with its original
// path; a read-only file system, where no Trash can be made, refuses it
// and leaves everything as it was.
TEST(TrashCommand, UsesTheTrashOfTheFoldersOwnFileSystemOrRefusesUntouched) {
  ASSERT_EQ(geteuid(), 0u) << "mounting an image needs root";
  TempTree t;
  const std::string home = t.dir("home");
  HomeEnv env(home, std::nullopt);
  // On the disk, outside /dev (GIO leaves out the Trash of mounts there).
  char made[] = "/var/tmp/trovella-trash-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  struct RemoveAfter {
    std::string path;
    ~RemoveAfter() { fs::remove_all(path); }
  } remove_after{made};
  const std::string image = remove_after.path + "/fs.img";
  const std::string m = remove_after.path + "/disk";
  ASSERT_EQ(
      std::system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F '" + image + "'").c_str()),
      0);
  fs::create_directory(m);
  Mounts mounts;  // unmounted before the folder goes
  ASSERT_TRUE(mounts.run("mount -o loop '" + image + "'", m));
  testing::put(m + "/proj/dist/f", "123456789");
  testing::put(m + "/other/out/g", "1234");
  const Node before = node(m + "/proj/dist");

  const CliRun run = cli({"trash", "--root", m, m + "/proj/dist"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(report_of(run)["ok"], 1);
  const std::string trash = m + "/.Trash-" + std::to_string(geteuid());
  struct stat st {};
  ASSERT_EQ(lstat(trash.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(node(trash + "/files/dist"), before) << "moved by a rename, not copied";
  EXPECT_EQ(info_path(read_text(trash + "/info/dist.trashinfo")), "proj/dist");
  EXPECT_FALSE(fs::exists(home + "/.local/share/Trash/files/dist"));
  const std::string listed = gio_trash_list(t, home);
  EXPECT_NE(listed.find("\t" + m + "/proj/dist\n"), std::string::npos) << listed;

  // Read-only, and its Trash not made yet: no Trash can be had there.
  fs::remove_all(trash);
  ASSERT_EQ(std::system(("mount -o remount,ro '" + m + "'").c_str()), 0);
  const auto untouched = testing::snapshot(m);
  const Node out = node(m + "/other/out");
  const CliRun refused = cli({"trash", m + "/other/out"});
  EXPECT_EQ(refused.status, 1);
  const nlohmann::json r = report_of(refused);
  ASSERT_EQ(r["failed"].size(), 1u) << refused.out;
  EXPECT_EQ(r["failed"][0]["code"], "no_trash");
  EXPECT_EQ(r["failed"][0]["error"],
            "no Trash can be used for it at " + trash +
                ": Read-only file system (os error 30); nothing was moved");
  EXPECT_EQ(r["ok"], 0);
  EXPECT_EQ(testing::snapshot(m), untouched);
  EXPECT_EQ(node(m + "/other/out"), out);
}

// A Trash whose files/ lies on another file system than the folder: the
// rename fails (EXDEV), the info file written for it goes again, the folder
// stays where it was with everything in it, and nothing is copied or
// deleted in its place.
TEST(TrashCommand, ATrashOnAnotherFileSystemMovesNothingAndLeavesNoInfo) {
  ASSERT_EQ(geteuid(), 0u) << "mounting needs root";
  TempTree t;
  const std::string home = t.dir("home");
  HomeEnv env(home, std::nullopt);
  const std::string trash = home + "/.local/share/Trash";
  Mounts mounts;
  ASSERT_EQ(mounts.mount("tmpfs", trash + "/files", "tmpfs", 0), 0);
  t.file("code/p/out/f", 3);
  const auto before = testing::snapshot(t.path("code"));

  const CliRun run = cli({"trash", t.path("code/p/out")});
  EXPECT_EQ(run.status, 1);
  const nlohmann::json r = report_of(run);
  ASSERT_EQ(r["failed"].size(), 1u) << run.out;
  EXPECT_EQ(r["failed"][0]["code"], "no_trash");
  EXPECT_EQ(r["failed"][0]["error"], "the Trash " + trash +
                                         " is on another file system: Invalid cross-device link "
                                         "(os error 18); nothing was moved");
  EXPECT_EQ(testing::snapshot(t.path("code")), before);
  EXPECT_TRUE(fs::is_empty(trash + "/info"));
  EXPECT_TRUE(fs::is_empty(trash + "/files"));
}

// The trash resolves each path as a deletion does and refuses the same
// paths untouched: outside the scanned folder, a link on the way, a
// changed root, a file, a mount point, one that is not there.
TEST(TrashCommand, RefusesWhatADeletionRefusesTouchingNothing) {
  TempTree t;
  const std::string home = t.dir("home");
  HomeEnv env(home, std::nullopt);
  t.file("root/p/build/f", 1);
  t.file("root/p/file", 1);
  t.file("outside/build/f", 1);
  t.link("root/via", t.path("outside"));
  t.dir("root/mnt");
  Mounts mounts;
  ASSERT_EQ(mounts.mount("tmpfs", t.path("root/mnt"), "tmpfs", 0), 0);
  const std::string root = t.path("root");
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  for (const Case& c : {
           Case{{"--root", root, t.path("outside/build")}, "outside_root"},
           Case{{"--root", root, t.path("root/via/build")}, "outside_root"},
           Case{{"--root", root, "--root-id", "1:1", t.path("root/p/build")}, "root_changed"},
           Case{{"--root", root, t.path("root/p/file")}, "not_directory"},
           Case{{"--root", root, t.path("root/mnt")}, "mount_point"},
           Case{{"--root", root, t.path("root/p/gone")}, "not_found"},
       }) {
    const auto before = testing::snapshot(t.root());
    const CliRun run = cli([&] {
      std::vector<std::string> args{"trash"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      return args;
    }());
    EXPECT_EQ(run.status, 1) << c.code;
    const nlohmann::json r = report_of(run);
    ASSERT_EQ(r["failed"].size(), 1u) << run.out;
    EXPECT_EQ(r["failed"][0]["code"], c.code) << run.out;
    EXPECT_EQ(testing::snapshot(t.root()), before) << c.code;
    EXPECT_FALSE(fs::exists(home + "/.local/share/Trash/info")) << c.code;
  }
}

}  // namespace
}  // namespace trovella::engine
