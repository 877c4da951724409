// What the engine asks of the system about the user running it, beside the
// file system: which system it is, the environment, and the user's own
// processes (for telling a tool that is at work in its cache, and which
// processes use a folder being cleaned).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovella::platform {

enum class HostOs : std::uint8_t { kLinux, kWindows, kMacos };

// The system this program was built for.
[[nodiscard]] HostOs host_os();

// The value of the environment variable `name` as UTF-8 text (on POSIX its
// bytes as they are); nullopt when it is not set.
[[nodiscard]] std::optional<std::string> environment(std::string_view name);

// One process of the user running this program.
struct UserProcess {
  std::uint64_t pid = 0;
  std::string name;               // the system's short name ("cargo"; on Windows without ".exe")
  std::vector<std::string> args;  // its command line, where the system tells it
  std::string exe;                // the program file it runs, where the system tells it
  // The absolute paths of the files and folders it holds open, where the
  // system tells them (with_files).
  std::vector<std::string> open_files;
  std::string cwd;  // its working directory, where the system tells it
};

// The processes of the user running this program, this one left out. What
// cannot be read of a process (it ended meanwhile, it is another user's) is
// left out; never fails.
[[nodiscard]] std::vector<UserProcess> user_processes(bool with_files);

}  // namespace trovella::platform
