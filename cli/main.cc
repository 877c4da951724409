// trovella-cli: the engine from the command line, for benchmarks and checks.
//
//   trovella-cli scan [--events] [--exclude PATH]... [--skip-hidden]
//                     [--name NAME]... ROOT [NAME ...]
//   trovella-cli delete [--events] [--root ROOT [--root-id ID]] PATH ...
//
// Prints the result JSON on standard output, exactly as the program answers
// the page; with --events every progress event's JSON goes to standard error,
// one per line. Options may stand anywhere; "--" ends them, so that a path
// that starts with a dash is still a path.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/remove.h"
#include "engine/scan.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

using trovella::engine::EventEmitter;
using trovella::engine::ProgressEvent;

class StderrEmitter final : public EventEmitter {
 public:
  explicit StderrEmitter(bool enabled) : enabled_(enabled) {}
  bool emit(std::string_view, const ProgressEvent& event) override {
    if (!enabled_) return true;
    std::string line = trovella::engine::to_json(event);
    line.push_back('\n');
    std::lock_guard<std::mutex> lock(mu_);
    return std::fwrite(line.data(), 1, line.size(), stderr) == line.size();
  }

 private:
  bool enabled_;
  std::mutex mu_;
};

constexpr char kUsage[] =
    "usage: trovella-cli scan [--events] [--exclude PATH]... [--skip-hidden] [--name NAME]...\n"
    "                         ROOT [NAME ...]\n"
    "       trovella-cli delete [--events] [--root ROOT [--root-id ID]] PATH ...\n";

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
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
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    print_line(trovella::engine::to_json(result.value()));
    return 0;
  }
  auto report = trovella::engine::run_delete(emitter, std::move(paths), std::move(scanned_root),
                                             std::move(scanned_root_id));
  print_line(trovella::engine::to_json(report));
  return report.failed.empty() ? 0 : 1;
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
  for (int i = 0; i < argc; ++i) {
    const int len = static_cast<int>(wcslen(wargv[i]));
    std::string arg(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, wargv[i], len, nullptr,
                                                                 0, nullptr, nullptr)),
                    '\0');
    WideCharToMultiByte(CP_UTF8, 0, wargv[i], len, arg.data(), static_cast<int>(arg.size()),
                        nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run(argc, argv.data());
}
#else
int main(int argc, char** argv) {
  return run(argc, argv);
}
#endif
