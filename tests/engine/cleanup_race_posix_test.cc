// A mount that appears on a subfolder of a found folder while its cleanup
// runs, where statx is refused (an old kernel, a sandbox): whatever the
// moment, the cleanup never removes what was mounted there. Through the
// command line under the narrowing launcher, in a mount namespace of this
// test's own, on every core at once.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tree_posix.h"

namespace trovella::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

constexpr int kOutsideFiles = 120;

std::size_t files_in(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// One round's trees: the folder outside, and the found folder whose
// subfolders the mount may appear on. Its own files lie at its top, so
// that one of them gone says the cleanup has begun inside it.
struct Round {
  std::string outside, root, found, sentinel;
  std::vector<std::string> subfolders;
  explicit Round(const std::string& base) {
    outside = base + "/outside";
    root = base + "/r";
    found = root + "/p/node_modules";
    sentinel = found + "/a0";
    for (int i = 0; i < kOutsideFiles; ++i) testing::put(outside + "/o" + std::to_string(i), "x");
    for (int i = 0; i < 4; ++i) testing::put(found + "/a" + std::to_string(i), "y");
    for (int d = 0; d < 12; ++d) {
      const std::string dir = found + "/d" + std::to_string(d);
      for (int i = 0; i < 6; ++i) testing::put(dir + "/f" + std::to_string(i), "z");
      for (int i = 0; i < 3; ++i) testing::put(dir + "/sub/g" + std::to_string(i), "w");
      subfolders.push_back(dir + "/sub");
      subfolders.push_back(dir);
    }
  }
};

TEST(CleanupRace, AMountAppearingMidCleanupWithoutStatxNeverLeadsOutside) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // The mounts live in a namespace of this process's own, gone with it
  // whatever happens; the command line run from here inherits it.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
  }
  TempTree t;
  constexpr int kRounds = 450;
  const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::atomic<int> next{0}, raced{0}, lost_rounds{0}, lost_files{0};
  std::mutex failed_mutex;
  std::string failed;  // the first report that came with a loss

  auto worker = [&](unsigned w) {
    std::mt19937 random(w * 7919u + 1);
    for (int round; (round = next++) < kRounds;) {
      const std::string base = t.path("w" + std::to_string(w) + "-" + std::to_string(round));
      Round r(base);
      const std::string target = r.subfolders[random() % r.subfolders.size()];
      std::atomic<bool> done{false};
      testing::CliRun run;
      std::thread cleanup([&] {
        run = testing::cli({"delete", "--root", r.root, r.found}, {"--refuse", "statx", "38"});
        done = true;
      });
      // Once the cleanup has begun inside the found folder, after a pause
      // of its own, the mount comes and goes until the cleanup ends or has
      // removed the folder it appears on.
      struct stat st {};
      while (!done && lstat(r.sentinel.c_str(), &st) == 0) {
      }
      const auto pause = std::chrono::microseconds(random() % 400);
      const auto from = std::chrono::steady_clock::now();
      while (!done && std::chrono::steady_clock::now() - from < pause) {
      }
      bool appeared = false;
      while (!done) {
        if (mount(r.outside.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) break;
        appeared = true;
        const auto held = std::chrono::microseconds(random() % 60);
        const auto since = std::chrono::steady_clock::now();
        while (!done && std::chrono::steady_clock::now() - since < held) {
        }
        umount2(target.c_str(), MNT_DETACH);
      }
      cleanup.join();
      if (appeared) ++raced;
      const std::size_t left = files_in(r.outside);
      if (left < kOutsideFiles) {
        ++lost_rounds;
        lost_files += static_cast<int>(kOutsideFiles - left);
        std::lock_guard<std::mutex> lock(failed_mutex);
        if (failed.empty()) failed = run.out + run.err;
      }
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker, w);
  for (auto& th : threads) th.join();

  std::printf(
      "%d rounds on %u workers: the mount appeared mid-cleanup in %d; %d files lost "
      "outside in %d rounds\n",
      kRounds, workers, raced.load(), lost_files.load(), lost_rounds.load());
  // It raced: in some rounds the mount came while the cleanup was inside.
  EXPECT_GT(raced, kRounds / 10);
  EXPECT_EQ(lost_files, 0) << "in " << lost_rounds << " rounds; the first: " << failed;
}

}  // namespace
}  // namespace trovella::engine
