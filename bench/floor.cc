// trovella-bench-floor: the least a full scan can cost, as a reference for
// its speed. It does the same system calls' work as the scan and nothing
// else: one getdents64 listing per folder of the tree, never entering a
// found folder's name twice, and one fstatat per entry below a found folder
// for the files' lengths; no events, no report, no allocation per entry.
//
//   trovella-bench-floor [-j THREADS] ROOT NAME...
//
// Prints "BYTES<TAB>PATH" per found folder (du -sb's shape, found order not
// kept). Two threads by default, as many as the machine it was measured on
// has cores; each takes the newest folder queued, so the walk stays deep
// and its queue small.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Found {
  std::string path;
  std::atomic<std::uint64_t> bytes{0};
};

struct Job {
  std::string path;
  Found* found;  // the found folder it lies in, or null above the found ones
};

class Floor final {
 public:
  explicit Floor(std::vector<std::string> names) : names_(std::move(names)) {}

  void run(const std::string& root, unsigned threads) {
    jobs_.push_back(Job{root, nullptr});
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([this] { work(); });
    for (auto& t : pool) t.join();
  }

  void print() const {
    std::string out;
    for (const Found& f : found_) {
      out += std::to_string(f.bytes.load());
      out += '\t';
      out += f.path;
      out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
  }

 private:
  bool is_name(const char* name) const {
    for (const auto& n : names_)
      if (n == name) return true;
    return false;
  }

  void work() {
    std::vector<char> buffer(128 * 1024);  // as large as the engine's listings
    std::vector<Job> children;
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty() || busy_ == 0; });
        if (jobs_.empty()) return;
        job = std::move(jobs_.back());
        jobs_.pop_back();
        ++busy_;
      }
      list(job, buffer, children);
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& c : children) jobs_.push_back(std::move(c));
        --busy_;
      }
      children.clear();
      cv_.notify_all();
    }
  }

  void list(const Job& job, std::vector<char>& buffer, std::vector<Job>& children) {
    const int fd = open(job.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::uint64_t bytes = 0;
    for (;;) {
      const long n = syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (long pos = 0; pos < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buffer.data() + pos);
        pos += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = d->d_type;
        struct stat st {};
        if (type == DT_UNKNOWN || (job.found && type != DT_DIR)) {
          if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISDIR(st.st_mode)) type = DT_DIR;
          if (S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
        }
        if (type != DT_DIR) continue;
        Found* found = job.found;
        if (!found && is_name(name)) {
          std::lock_guard<std::mutex> lock(mu_);
          found = &found_.emplace_back();
          found->path = job.path + "/" + name;
        }
        children.push_back(Job{job.path + "/" + name, found});
      }
    }
    close(fd);
    if (job.found) job.found->bytes += bytes;
  }

  const std::vector<std::string> names_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;  // guarded by mu_
  int busy_ = 0;           // guarded by mu_: threads listing a folder
  std::deque<Found> found_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 2;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-j") == 0) {
    threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    i += 2;
  }
  if (i >= argc) {
    std::fputs("usage: trovella-bench-floor [-j THREADS] ROOT NAME...\n", stderr);
    return 2;
  }
  std::string root = argv[i++];
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  Floor floor(std::vector<std::string>(argv + i, argv + argc));
  floor.run(root, threads);
  floor.print();
  return 0;
}
