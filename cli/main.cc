// trovella-cli: the engine from the command line, for benchmarks and checks.
//
//   trovella-cli scan [--events] ROOT [NAME ...]
//   trovella-cli delete [--events] PATH ...
//
// Prints the result JSON on standard output, exactly as the program answers
// the page; with --events every progress event's JSON goes to standard error,
// one per line.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/remove.h"
#include "engine/scan.h"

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

int usage() {
  std::fputs(
      "usage: trovella-cli scan [--events] ROOT [NAME ...]\n"
      "       trovella-cli delete [--events] PATH ...\n",
      stderr);
  return 2;
}

void print_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  bool events = false;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--events") == 0 && args.empty()) {
      events = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  auto emitter = std::make_shared<StderrEmitter>(events);

  if (command == "scan") {
    if (args.empty()) return usage();
    std::string root = args.front();
    std::vector<std::string> names(args.begin() + 1, args.end());
    auto result = trovella::engine::run_scan(emitter, std::move(root), std::move(names));
    if (!result.ok()) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    print_line(trovella::engine::to_json(result.value()));
    return 0;
  }
  if (command == "delete") {
    if (args.empty()) return usage();
    auto report = trovella::engine::run_delete(emitter, std::move(args));
    print_line(trovella::engine::to_json(report));
    return report.failed.empty() ? 0 : 1;
  }
  return usage();
}
