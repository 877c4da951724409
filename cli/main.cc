// trovella-cli: the engine from the command line, for benchmarks and checks.
//
//   trovella-cli scan [--events] [--exclude PATH]... [--skip-hidden]
//                     [--name NAME]... ROOT [NAME ...]
//   trovella-cli delete [--events] [--root ROOT [--root-id ID]] PATH ...
//   trovella-cli caches [--events]
//   trovella-cli trash [--events] [--root ROOT [--root-id ID]] PATH ...
//
// Prints the result JSON on standard output, exactly as the program answers
// the page; with --events every progress event's JSON goes to standard error,
// one per line. Options may stand anywhere; "--" ends them, so that a path
// that starts with a dash is still a path.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/clean.h"
#include "cli/messages.h"
#include "engine/caches.h"
#include "engine/platform/fs.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "engine/trash.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using trovella::engine::EventEmitter;
using trovella::engine::ProgressEvent;

// With --events, every event on standard error; one that cannot be written
// there (asked for, and lost) makes the exit status 1 once the report is out.
class StderrEmitter final : public EventEmitter {
 public:
  explicit StderrEmitter(bool enabled) : enabled_(enabled) {}
  bool emit(std::string_view, const ProgressEvent& event) override {
    if (!enabled_) return true;
    std::string line = trovella::engine::to_json(event);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    const bool written =
        std::fwrite(line.data(), 1, line.size(), stderr) == line.size() && std::fflush(stderr) == 0;
    failed_ = failed_ || !written;
    return written;
  }
  [[nodiscard]] bool failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

 private:
  bool enabled_;
  std::mutex mu_;
  bool failed_ = false;
};

constexpr char kUsage[] =
    "usage: trovella-cli scan [--events] [--exclude PATH]... [--skip-hidden] [--name NAME]...\n"
    "                         ROOT [NAME ...]\n"
    "       trovella-cli delete [--events] [--root ROOT [--root-id ID]] PATH ...\n"
    "       trovella-cli caches [--events]\n"
    "       trovella-cli clean [--older-than AGE] [--dry-run] [--yes] [--json]\n"
    "                          [--exclude PATH]... [--skip-hidden] [--name NAME]... ROOT\n"
    "       trovella-cli trash [--events] [--root ROOT [--root-id ID]] PATH ...\n";

// Writes `text` and a newline as the whole of standard output, and checks
// that it went: flushed, then closed, so that a full disk or a closed
// stream is an error on standard error and exit status 1, never a report
// lost behind status 0 (after a cleanup, the folders are gone either way).
int print_report(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  const bool flushed = std::fflush(stdout) == 0 && !std::ferror(stdout);
  const int error = errno;
  if (std::fclose(stdout) == 0 && flushed) return 0;
  const std::string said = trovella::cli::cannot_write_report(
      trovella::cli::user_language(), std::strerror(flushed ? errno : error));
  std::fprintf(stderr, "trovella-cli: %s\n", said.c_str());
  return 1;
}

int run(int argc, char** argv) {
  CLI::App app("Finds and removes regenerable directories.", "trovella-cli");
  app.require_subcommand(1);
  // On Windows CLI11 would take "/x" for an option: a path such as
  // "/code" or "//server/share" is a path.
  app.allow_windows_style_options(false);
  bool events = false;

  CLI::App* scan = app.add_subcommand("scan", "print the scan report of ROOT");
  std::string root;
  std::vector<std::string> names;
  scan->add_flag("--events", events, "progress events on standard error");
  scan->add_option("ROOT", root, "the folder to search")->required();
  const auto check_name = [](const std::string& name) {
    return trovella::engine::name_problem(name);
  };
  scan->add_option("NAME", names, "directory names to find (default: the built-in list)")
      ->check(check_name);
  trovella::engine::ScanOptions options;
  std::vector<std::string> flag_names;
  scan->add_option("--exclude", options.exclude,
                   "a folder never to enter, with everything below it (repeatable)")
      ->allow_extra_args(false);
  scan->add_flag("--skip-hidden", options.skip_hidden,
                 "enter no hidden folder (nor, on Windows, the program folders)");
  scan->add_option("--name", flag_names,
                   "a directory name to find, in place of the built-in list (repeatable)")
      ->allow_extra_args(false)
      ->check(check_name);

  CLI::App* remove = app.add_subcommand("delete", "remove each PATH, print the deletion report");
  std::vector<std::string> paths;
  std::optional<std::string> scanned_root;
  remove->add_flag("--events", events, "progress events on standard error");
  std::optional<std::string> scanned_root_id;
  CLI::Option* root_option = remove->add_option(
      "--root", scanned_root, "only remove what lies beneath ROOT, without links or mount points");
  remove
      ->add_option("--root-id", scanned_root_id,
                   "the scan report's root_id: refuse everything if ROOT is another folder now")
      ->needs(root_option);
  remove->add_option("PATH", paths, "the directories to remove")->required();

  CLI::App* caches =
      app.add_subcommand("caches", "print the tools' caches found for this user, measured");
  caches->add_flag("--events", events, "progress events on standard error");
  // The same arguments as delete; each folder goes to the trash instead.
  CLI::App* trash =
      app.add_subcommand("trash", "move each PATH to the trash, print the cleanup report");
  trash->add_flag("--events", events, "progress events on standard error");
  CLI::Option* trash_root = trash->add_option(
      "--root", scanned_root, "only move what lies beneath ROOT, without links or mount points");
  trash
      ->add_option("--root-id", scanned_root_id,
                   "the scan report's root_id: refuse everything if ROOT is another folder now")
      ->needs(trash_root);
  trash->add_option("PATH", paths, "the directories to move to the trash")->required();

  CLI::App* clean = app.add_subcommand(
      "clean", "remove what the page's age buttons would tick below ROOT, after a plan");
  trovella::cli::CleanOptions cleaning;
  std::optional<std::string> older_than;
  clean->add_option("ROOT", cleaning.root, "the folder to search")->required();
  clean->add_option("--older-than", older_than,
                    "only projects last active at least AGE ago: 30d, 12w, 6m, 1y");
  clean->add_flag("--dry-run", cleaning.dry_run, "print the plan and remove nothing");
  clean->add_flag("--yes", cleaning.yes, "remove the plan without asking");
  clean->add_flag("--json", cleaning.json, "the plan (and report) as JSON on standard output");
  clean
      ->add_option("--exclude", cleaning.scan.exclude,
                   "a folder never to enter, with everything below it (repeatable)")
      ->allow_extra_args(false);
  clean->add_flag("--skip-hidden", cleaning.scan.skip_hidden,
                  "enter no hidden folder (nor, on Windows, the program folders)");
  clean
      ->add_option("--name", cleaning.names,
                   "a directory name to find, in place of the built-in list (repeatable)")
      ->allow_extra_args(false)
      ->check(check_name);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::string help = app.help();
    if (!help.empty() && help.back() == '\n') help.pop_back();
    return print_report(help);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "trovella-cli: %s\n%s", e.what(), kUsage);
    return 2;
  }
  auto emitter = std::make_shared<StderrEmitter>(events);

  if (scan->parsed()) {
    names.insert(names.end(), flag_names.begin(), flag_names.end());
    auto result =
        trovella::engine::run_scan(emitter, std::move(root), std::move(names), std::move(options));
    if (!result.ok()) {
      const auto& cause = result.cause();
      const std::string said = trovella::cli::scan_failure(
          trovella::cli::user_language(), result.error(), cause ? &*cause : nullptr);
      std::fprintf(stderr, "%s\n", said.c_str());
      return 1;
    }
    if (print_report(trovella::engine::to_json(result.value())) != 0) return 1;
    return emitter->failed() ? 1 : 0;
  }
  if (clean->parsed()) {
    if (older_than) {
      const std::optional<std::int64_t> days = trovella::cli::parse_age(*older_than);
      if (!days) {
        std::fprintf(stderr, "trovella-cli: %s\n%s", trovella::cli::bad_age(*older_than).c_str(),
                     kUsage);
        return 2;
      }
      cleaning.older_than_days = *days;
    }
    return trovella::cli::run_clean(emitter, std::move(cleaning));
  }
  if (caches->parsed()) {
    const std::string report =
        trovella::engine::to_json(trovella::engine::run_tool_caches(emitter));
    if (print_report(report) != 0) return 1;
    return emitter->failed() ? 1 : 0;
  }
  auto report =
      trash->parsed()
          ? trovella::engine::run_trash(emitter, std::move(paths), std::move(scanned_root),
                                        std::move(scanned_root_id))
          : trovella::engine::run_delete(emitter, std::move(paths), std::move(scanned_root),
                                         std::move(scanned_root_id));
  if (print_report(trovella::engine::to_json(report)) != 0) return 1;
  return report.failed.empty() && !emitter->failed() ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
// The arguments as the system holds them, UTF-16, whatever the code page
// (an unpaired surrogate becomes U+FFFD, as the engine shows such a name);
// the engine takes UTF-8.
int wmain(int argc, wchar_t** wargv) {
  SetConsoleOutputCP(CP_UTF8);
  // The JSON's bytes as they are, without "\r" before each "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(trovella::platform::to_text_lossy(wargv[i]));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  // A standard stream the caller closed gets a descriptor that refuses
  // writes: the report then fails to be written, and says so, rather than
  // going to whatever directory the engine opens first in its place.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDONLY) != fd) break;
  }
  return run(argc, argv);
}
#endif
