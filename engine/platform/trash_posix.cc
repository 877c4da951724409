// Moving a folder to the freedesktop.org Trash of its own file system.
//
// The folder is renamed from its parent's open descriptor into `files/` of
// the Trash that lies on the same mount: the home Trash
// ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) when the folder
// shares its mount, else the mount's top directory's `.Trash/$UID` (an
// administrator's sticky `.Trash`) or `.Trash-$UID`, made with mode 0700
// where missing. Its `info/NAME.trashinfo` is written first, exclusively,
// so that the name is ours before anything moves; a rename that fails
// takes that file away again and leaves the folder where it was. A rename
// never copies: across file systems it fails (EXDEV), and then nothing is
// moved and nothing deleted.
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "engine/platform/fault_internal.h"
#include "engine/platform/fs.h"
#include "engine/platform/fs_posix_internal.h"
#include "engine/platform/trash.h"

namespace trovella::platform {

namespace {

// Names tried for one folder before the Trash counts as unusable: "NAME",
// then "NAME.2" and on, as other Trash implementations name them.
constexpr int kNameAttempts = 1000;
// A name in the Trash leaves room for ".trashinfo" within NAME_MAX (255).
constexpr std::size_t kNameMax = 200;

RemoveResult failed(Error error, Refusal refusal = Refusal::kNone, std::string name = {}) {
  RemoveResult r;
  r.error = error;
  r.refusal = refusal;
  r.name = std::move(name);
  return r;
}

// A Dir on a new descriptor for the directory `fd` itself.
Dir reopen(int fd) {
  return DirAccess::adopt(retry_open(fd, ".", kDirFlags));
}

// The path the open directory `fd` lies at now, as the kernel names it.
std::optional<std::string> real_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  for (;;) {
    const ssize_t n = readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      break;
    }
    out.resize(out.size() * 2);
  }
  // A directory removed meanwhile is no place to restore to.
  if (out.empty() || out[0] != '/' || out.ends_with(" (deleted)")) return std::nullopt;
  return out;
}

// The top directory of the mount holding the open `dir`: `..` climbed while
// it stays on the same mount. Fails with kUnchecked where a mount's root
// cannot be told from a plain directory.
Outcome<Dir> mount_top(const Dir& dir) {
  Dir here = reopen(DirAccess::fd(dir));
  if (!here.is_open()) return Error::native(errno);
  for (;;) {
    Dir up = DirAccess::adopt(retry_open(DirAccess::fd(here), "..", kDirFlags));
    if (!up.is_open()) return Error::native(errno);
    const std::optional<DirId> a = dir_id(here), b = dir_id(up);
    if (!a || !b) return Error::native(EIO);
    if (*a == *b) return here;  // "/" is its own parent
    // The same question every walk asks, from the parent's side.
    switch (crossing(here, up)) {
      case Crossing::kYes:
        return here;
      case Crossing::kCannotTell:
        return Error::of(ErrorKind::kUnchecked);
      case Crossing::kNo:
        break;
    }
    here = std::move(up);
  }
}

// The directory `name` of `dirfd` for a Trash: made with mode 0700 when
// `make` and missing, never a link, and the user's own (another user's
// could watch or swap what is moved there).
Outcome<Dir> trash_dir(int dirfd, const char* name, bool make) {
  if (make && mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) return Error::native(errno);
  Dir dir = DirAccess::adopt(retry_open(dirfd, name, kDirFlags | O_NOFOLLOW));
  if (!dir.is_open()) return Error::native(errno == ELOOP ? ENOTDIR : errno);
  struct stat st {};
  if (fstat(DirAccess::fd(dir), &st) != 0) return Error::native(errno);
  if (st.st_uid != geteuid()) return Error::native(EACCES);
  return dir;
}

// The folder that holds the user's data, which the home Trash lies in.
std::optional<std::string> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home && home[0] == '/' ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
      h = pw->pw_dir;
  }
  if (h.empty()) return std::nullopt;
  return h + "/.local/share";
}

// A Trash ready to move into: its files/ and info/ open, where it lies.
struct Trash {
  Dir files;
  Dir info;
  std::string path;  // the Trash directory's path, for texts
  std::string top;   // where a relative Path= starts ("" in the home Trash: absolute paths)
};

// `files/` and `info/` of the open Trash `dir`, made where missing.
RemoveResult open_parts(Dir dir, Trash& trash) {
  for (auto [name, part] : {std::pair{"files", &trash.files}, std::pair{"info", &trash.info}}) {
    Outcome<Dir> opened = trash_dir(DirAccess::fd(dir), name, true);
    if (!opened) return failed(opened.error(), Refusal::kNoTrash, trash.path + "/" + name);
    *part = std::move(*opened);
  }
  return {};
}

// The home Trash, made where missing (the data folder's missing parents
// too, as mkdir -p would, mode 0700).
RemoveResult home_trash(const std::string& data, Trash& trash) {
  trash.path = data + "/Trash";
  std::string made;
  for (std::size_t at = 1; at <= data.size(); ++at) {
    if (at < data.size() && data[at] != '/') continue;
    made = data.substr(0, at);
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return failed(Error::native(errno), Refusal::kNoTrash, trash.path);
    }
  }
  Dir home = DirAccess::adopt(open_path(to_native(data), kDirFlags));
  if (!home.is_open()) return failed(Error::native(errno), Refusal::kNoTrash, trash.path);
  Outcome<Dir> dir = trash_dir(DirAccess::fd(home), "Trash", true);
  if (!dir) return failed(dir.error(), Refusal::kNoTrash, trash.path);
  return open_parts(std::move(*dir), trash);
}

// The Trash of the mount whose top directory is `top` (at `top_path`): an
// administrator's `.Trash/$UID` where `.Trash` is a real directory with the
// sticky bit, else `.Trash-$UID`, made where missing.
RemoveResult top_trash(const Dir& top, const std::string& top_path, Trash& trash) {
  const std::string uid = std::to_string(geteuid());
  const std::string base = top_path == "/" ? "" : top_path;
  trash.top = top_path;
  const int fd = DirAccess::fd(top);
  struct stat st {};
  if (fstatat(fd, ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_ISVTX)) {
    Dir shared = DirAccess::adopt(retry_open(fd, ".Trash", kDirFlags | O_NOFOLLOW));
    if (shared.is_open()) {
      if (Outcome<Dir> mine = trash_dir(DirAccess::fd(shared), uid.c_str(), true)) {
        trash.path = base + "/.Trash/" + uid;
        if (RemoveResult parts = open_parts(std::move(*mine), trash); !parts.failed()) return {};
      }
    }
  }
  const std::string own = ".Trash-" + uid;
  trash.path = base + "/" + own;
  Outcome<Dir> dir = trash_dir(fd, own.c_str(), true);
  if (!dir) return failed(dir.error(), Refusal::kNoTrash, trash.path);
  return open_parts(std::move(*dir), trash);
}

// The Trash for a folder in the open `parent`, on the folder's own mount.
RemoveResult find_trash(const Dir& parent, Trash& trash) {
  Outcome<Dir> top = mount_top(parent);
  if (!top) return failed(top.error(), Refusal::kNoTrash, "");
  const std::optional<std::string> top_path = real_path(DirAccess::fd(*top));
  if (!top_path) return failed(Error::native(errno ? errno : ENOENT), Refusal::kNoTrash, "");
  // The home Trash serves the mount that the data folder (or, while it is
  // not made yet, the nearest folder above it) lies on.
  if (const std::optional<std::string> data = data_home()) {
    std::string probe = *data;
    Dir near;
    while (!near.is_open() && !probe.empty()) {
      near = DirAccess::adopt(open_path(to_native(probe), kDirFlags));
      if (!near.is_open()) probe.resize(probe.rfind('/'));
    }
    if (near.is_open()) {
      const Outcome<Dir> home_top = mount_top(near);
      if (home_top && dir_id(*home_top) == dir_id(*top)) return home_trash(*data, trash);
    }
  }
  return top_trash(*top, *top_path, trash);
}

// RFC 2396 escaping of a Path= value: every byte but the unreserved ones
// and "/" as %XX.
std::string percent_encoded(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The info file's text: where the folder was (relative to the Trash's top
// directory where it lies below it, else absolute) and when, local time.
std::string info_text(const std::string& original, const std::string& top) {
  std::string where = original;
  const std::string prefix = top == "/" ? "/" : top + "/";
  if (!top.empty() && original.starts_with(prefix)) where = original.substr(prefix.size());
  char date[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + percent_encoded(where) + "\nDeletionDate=" + date + "\n";
}

// Writes `text` as the new file `name` in `dir`, which must not exist yet.
// Gives 0 or the errno; a file written part-way is taken away again.
int write_new(int dir, const std::string& name, const std::string& text) {
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) unlinkat(dir, name.c_str(), 0);
  return error;
}

// rename without replacing what is there; where the file system cannot
// promise that, what is there is looked for first.
int rename_new(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st {};
  if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

}  // namespace

RemoveResult trash_resolved(Dir parent, const PathString& base) {
  const int pfd = DirAccess::fd(parent);
  // What is at the name: a directory of the parent's mount, or a link to a
  // directory (moved as the link); never a file or a mount point.
  if (Outcome<Dir> top = open_subdir(parent, base); !top) {
    const ErrorKind why = top.error().kind();
    if (why == ErrorKind::kMountPoint) return failed(Error::native(EBUSY), Refusal::kMountPoint);
    if (why != ErrorKind::kLink && why != ErrorKind::kNotDirectory) return failed(top.error());
    struct stat st {};
    if (fstatat(pfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failed(Error::native(errno));
    if (!S_ISLNK(st.st_mode) || fstatat(pfd, base.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
      return failed(Error::native(ENOTDIR));
    }
  }
  const std::optional<std::string> where = real_path(pfd);
  if (!where) return failed(Error::native(ENOENT));
  const std::string original = (*where == "/" ? "" : *where) + "/" + base;

  Trash trash;
  if (RemoveResult found = find_trash(parent, trash); found.failed()) return found;
  const std::string stem = base.size() > kNameMax ? base.substr(0, kNameMax) : base;
  const std::string info = info_text(original, trash.top);
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    const std::string name = attempt == 1 ? stem : stem + "." + std::to_string(attempt);
    const std::string info_name = name + ".trashinfo";
    const int written = write_new(DirAccess::fd(trash.info), info_name, info);
    if (written == EEXIST) continue;
    if (written != 0)
      return failed(Error::native(written), Refusal::kNoTrash, trash.path + "/info");
    Error err = fault_before(SeamCall::kRemove, base);
    const int moved =
        err ? 0 : rename_new(pfd, base.c_str(), DirAccess::fd(trash.files), name.c_str());
    if (!err && moved == 0) return {};
    // Not moved: the info file goes, the folder stays where it was.
    unlinkat(DirAccess::fd(trash.info), info_name.c_str(), 0);
    if (!err && moved == EEXIST) continue;  // a name in files/ without its info file
    if (!err) err = Error::native(moved);
    if (moved == EXDEV) return failed(err, Refusal::kTrashElsewhere, trash.path);
    return failed(err);
  }
  return failed(Error::native(EEXIST), Refusal::kNoTrash, trash.path);
}

}  // namespace trovella::platform
