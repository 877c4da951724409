// trovella-bench-caches: `trovella-cli caches` on a home folder holding the
// tools' caches (20 of 50,000 files each by default, at the catalogue's
// Linux places) against `du -s` of the same folders, one after another (one
// du) and all at once (xargs -P, a du per folder): time and peak memory, and
// the bytes each cache is reported with against the files written.
//
//   trovella-bench-caches [--caches C] [--files N] [--runs R] [--work DIR] [--keep] [--cli PATH]
//
// The home is made under --work (default /var/tmp/trovella-bench-caches, a
// disk) and removed afterwards unless --keep.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/setup.h"

namespace {

using namespace trovella::bench;
namespace fs = std::filesystem;

// Linux places of the catalogue, below the home folder.
constexpr const char* kPlaces[] = {
    ".npm/_cacache",        ".cache/yarn",
    ".yarn/berry/cache",    ".local/share/pnpm/store",
    ".bun/install/cache",   ".cargo/registry/cache",
    ".cargo/registry/src",  ".cargo/git/db",
    ".cache/pip",           ".cache/uv",
    "go/pkg/mod",           ".cache/go-build",
    ".gradle/caches",       ".gradle/wrapper/dists",
    ".m2/repository",       ".nuget/packages",
    ".cache/ms-playwright", ".cache/huggingface/hub",
    ".cache/ccache",        ".cache/sccache",
    ".cache/bazel",         ".cargo/registry/index",
    ".cargo/git/checkouts", ".gradle/daemon",
};

// `files` files of 0 to 4 KiB in folders of 100 below `dir`; gives their bytes.
std::uint64_t fill(const std::string& dir, std::size_t files, std::mt19937_64& rng) {
  std::uniform_int_distribution<std::size_t> size(0, 4096);
  static const std::string block(4096, 'x');
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    const std::size_t n = size(rng);
    std::ofstream(sub + "/f" + std::to_string(i), std::ios::binary)
        .write(block.data(), static_cast<std::streamsize>(n));
    bytes += n;
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  start_spawner();
  std::size_t caches = 20, files = 50'000;
  int runs = 3;
  BenchOptions options;
  options.work = "/var/tmp/trovella-bench-caches";
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--caches" && i + 1 < argc) {
      caches = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--files" && i + 1 < argc) {
      files = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (caches == 0 || caches > std::size(kPlaces) || files == 0 || runs < 1) {
    std::fprintf(stderr,
                 "usage: trovella-bench-caches [--caches 1-%zu] [--files N] [--runs R] "
                 "[--work DIR] [--keep] [--cli PATH]\n",
                 std::size(kPlaces));
    return 2;
  }
  if (!parse_options(static_cast<int>(rest.size()), rest.data(), "trovella-bench-caches", runs,
                     options))
    return 2;
  print_header("tool caches benchmark", options);

  Scratch scratch(options, "caches");
  const std::string home = scratch.path() + "/home";
  std::mt19937_64 rng(42);
  std::map<std::string, std::uint64_t> written;
  std::vector<std::string> folders;
  for (std::size_t c = 0; c < caches; ++c) {
    const std::string dir = home + "/" + kPlaces[c];
    written[dir] = fill(dir, files, rng);
    folders.push_back(dir);
  }
  // Settings and installs beside them, which are never offered.
  fs::create_directories(home + "/.cargo/bin");
  std::ofstream(home + "/.cargo/bin/cargo-watch") << "x";
  std::ofstream(home + "/.gradle/gradle.properties") << "x";
  int code = 0;
  (void)capture("sync", code);
  std::printf("%zu caches of %zu files each under %s\n", caches, files, home.c_str());

  const std::string env_home = "HOME=" + home;
  const std::vector<std::string> ours_cmd{"env", "-i", env_home, options.cli, "caches"};
  std::vector<std::string> du_seq{"du", "-s"};
  du_seq.insert(du_seq.end(), folders.begin(), folders.end());
  std::string list;
  for (const auto& f : folders) list += shell_quote(f) + " ";
  const std::vector<std::string> du_par{
      "sh", "-c",
      "printf '%s\\0' " + list + "| xargs -0 -P " + std::to_string(folders.size()) + " -n 1 du -s"};

  // The report checked once: every cache found, with the bytes written.
  const std::string out = scratch.path() + "/report.json";
  (void)run_child(ours_cmd, out);
  nlohmann::json report = nlohmann::json::parse(read_file(out), nullptr, false);
  bool exact = !report.is_discarded() && report["caches"].size() == caches;
  if (exact) {
    for (const auto& c : report["caches"]) {
      exact = exact && written.count(c["path"]) &&
              written[c["path"]] == c["bytes"].get<std::uint64_t>();
    }
  }
  std::printf("report: %zu caches, bytes %s the files written\n",
              report.is_discarded() ? 0 : report["caches"].size(),
              exact ? "equal to" : "DIFFER FROM");

  Series ours{"trovella-cli caches", {}};
  Series seq{"du -s (one after another)", {}};
  Series par{"du -s (all at once, xargs -P)", {}};
  // One untimed warm-up each; then the rounds, hot.
  (void)run_child(ours_cmd, "/dev/null");
  (void)run_child(du_seq, "/dev/null");
  (void)run_child(du_par, "/dev/null");
  for (int r = 0; r < runs; ++r) {
    ours.samples.push_back(run_child(ours_cmd, "/dev/null"));
    seq.samples.push_back(run_child(du_seq, "/dev/null"));
    par.samples.push_back(run_child(du_par, "/dev/null"));
  }
  print_table({ours, seq, par});
  std::printf("ours / du sequential: %.2fx time; ours / du parallel: %.2fx time\n",
              ours.wall() / seq.wall(), ours.wall() / par.wall());
  return exact ? 0 : 1;
}
