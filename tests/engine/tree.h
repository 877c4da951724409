// Test helpers: a temporary directory tree built from short descriptions,
// and an emitter that records every event.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/emitter.h"

namespace trovella::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trovella-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    // Tests may leave directories without permissions behind.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates the directory `rel` and its parents.
  std::string dir(const std::string& rel) const {
    std::filesystem::create_directories(path(rel));
    return path(rel);
  }
  // Creates a file of `size` bytes (parents made as needed).
  std::string file(const std::string& rel, std::size_t size) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::string chunk(size, 'x');
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return p.string();
  }
  std::string link(const std::string& rel, const std::string& target) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
    return p.string();
  }

 private:
  std::string root_;
};

// Everything at and below `root`, links not followed: kind, mode, and the
// content of files or the target of links.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
  auto describe = [](const std::filesystem::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return std::string("missing");
    std::string d = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) return d + std::filesystem::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return d + s.str();
    }
    return d;
  };
  std::map<std::string, std::string> out{{".", describe(root)}};
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(root))) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out[std::filesystem::relative(e.path(), root).string()] = describe(e.path());
  return out;
}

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
  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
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
};

// Runs `fn` in a child process as the unprivileged user nobody, so that
// permission checks apply even when the tests run as root. Returns the
// child's exit status (0 when fn returned true).
template <class Fn>
int run_as_nobody(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    }
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace trovella::testing
