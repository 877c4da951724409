// Test helpers for a project's age and for the cleanup by rule: trees that
// read as old ones do (status-change times included), times set on real
// entries, and the command line given an answer on a pipe or a terminal.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tree_posix.h"

namespace trovella::testing {

inline constexpr std::int64_t kDay = 86400;

inline std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Sets the modification (and access) time of `path`, a link itself not
// followed. The kernel makes its status-change time "now" meanwhile.
inline void set_mtime(const std::string& path, std::int64_t seconds) {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Every entry below `root` (and `root` itself) dated `seconds`: deepest
// first, so that no folder is changed again after it was dated.
inline void date_tree(const std::string& root, std::int64_t seconds) {
  std::vector<std::string> all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    all.push_back(e.path().string());
  for (auto it = all.rbegin(); it != all.rend(); ++it) set_mtime(*it, seconds);
  set_mtime(root, seconds);
}

// The tree at `src` as an old tree reads: a copy on a file system of its
// own (tests/aged_tree.sh) mounted at `point`, where every entry's
// status-change time is its modification time. Unmounted and removed at
// the end of the scope. Needs root; ok() says whether it could be made.
class AgedTree {
 public:
  AgedTree(const std::string& src, const std::string& point) : point_(point) {
    ok_ = geteuid() == 0 && std::system("command -v debugfs >/dev/null 2>&1") == 0 &&
          std::system(("sh '" TROVELLA_AGED_TREE "' '" + src + "' '" + point + "'").c_str()) == 0;
  }
  ~AgedTree() {
    (void)std::system(("sh '" TROVELLA_AGED_TREE "' --remove '" + point_ + "'").c_str());
  }
  AgedTree(const AgedTree&) = delete;
  AgedTree& operator=(const AgedTree&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string point_;
  bool ok_ = false;
};

// How the command line's standard input is given.
enum class Input : std::uint8_t {
  kPipe,      // a pipe: no terminal
  kTerminal,  // a pseudo-terminal, its only controlling terminal
};

// `trovella-cli ARGS` with `input` written to its standard input, as a pipe
// or as what a person types on a terminal. With a terminal, standard output
// and error are captured apart (pipes) all the same.
inline CliRun cli_with_input(const std::vector<std::string>& args, const std::string& input,
                             Input how, const std::vector<std::string>& env = {}) {
  std::vector<std::string> all{TROVELLA_CLI};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_all = env;
  std::vector<char*> envp;
  for (auto& e : env_all) envp.push_back(e.data());
  CliRun run;
  int out[2], err[2], in[2] = {-1, -1};
  int master = -1, slave = -1;
  if (pipe(out) != 0 || pipe(err) != 0) return run;
  if (how == Input::kPipe ? pipe(in) != 0
                          : openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (how == Input::kTerminal) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      close(slave);
      close(master);
    } else {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    for (char* e : envp) putenv(e);
    alarm(60);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  const int writer = how == Input::kPipe ? in[1] : master;
  if (how == Input::kPipe) close(in[0]);
  if (how == Input::kTerminal) close(slave);
  if (!input.empty() && ::write(writer, input.data(), input.size()) < 0) {
    // The child may have ended without reading: its status says why.
  }
  if (how == Input::kPipe) close(in[1]);
  finish_child(pid, out[0], err[0], run);
  if (master >= 0) close(master);
  return run;
}

}  // namespace trovella::testing
