// trovella-bench-delete: times a deletion of every found directory of the
// corpus (one walk that removes and counts freed bytes, as the program does
// it) against rm -rf of the same directories in an identical copy, in one run.
//
//   trovella-bench-delete [--files N | --million] [--runs R] [--root DIR] ...
//
// Each round makes two fresh copies with cp -a, flushes them to disk, then
// deletes in one and removes in the other, alternating which goes first.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/setup.h"

namespace {

using namespace trovella::bench;

// Every path below `root`, relative to it: what must survive the deletion.
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.insert(it->path().string().substr(root.size()));
  }
  return out;
}

std::vector<std::string> rebase(const std::vector<std::string>& paths, const std::string& from,
                                const std::string& to) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(to + p.substr(from.size()));
  return out;
}

bool copy_tree(const std::string& from, const std::string& to) {
  int code = 0;
  (void)capture("cp -a " + shell_quote(from) + " " + shell_quote(to), code);
  return code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  start_spawner();
  BenchOptions options;
  if (!parse_options(argc, argv, "trovella-bench-delete", 3, options)) return 2;
  print_header("deletion benchmark", options);

  Scratch scratch(options, "delete");
  const std::string& dir = scratch.path();
  CorpusStats stats;
  std::string corpus = prepare_corpus(options, dir + "/corpus", stats);
  if (corpus.empty()) return 1;

  // What a scan finds, and how much it holds, once, from the original.
  std::vector<std::string> found = discover(corpus);
  int code = 0;
  std::string scanned = capture(shell_quote(options.cli) + " scan " + shell_quote(corpus), code);
  nlohmann::json scan = nlohmann::json::parse(scanned, nullptr, false);
  std::uint64_t expected_bytes = scan.is_discarded() ? 0 : scan["total_bytes"].get<std::uint64_t>();
  std::printf("%zu found directories, %s by a scan\n", found.size(), mib(expected_bytes).c_str());

  Series ours{"trovella-cli delete", {}};
  Series rm{"rm -rf", {}};
  bool all_good = true;
  for (int r = 0; r < options.runs; ++r) {
    std::string a = dir + "/a", b = dir + "/b";
    auto t0 = std::chrono::steady_clock::now();
    if (!copy_tree(corpus, a) || !copy_tree(corpus, b)) {
      std::fprintf(stderr, "cp -a failed\n");
      return 1;
    }
    sync();
    double copy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto ours_cmds = split_command({options.cli, "delete"}, rebase(found, corpus, a));
    auto rm_cmds = split_command({"rm", "-rf"}, rebase(found, corpus, b));
    std::string report_path = dir + "/delete.json";
    auto run_ours = [&] { ours.samples.push_back(run_children(ours_cmds, report_path)); };
    auto run_rm = [&] { rm.samples.push_back(run_children(rm_cmds, "/dev/null")); };
    // The journal's writes of the first removal must not land in the second.
    if (r % 2 == 0) {
      run_ours();
      sync();
      run_rm();
    } else {
      run_rm();
      sync();
      run_ours();
    }
    sync();

    // Checks: the report (last batch) says every path went; freed bytes
    // match the scan (one batch only); both copies now hold the same entries.
    bool ok = ours.samples.back().exit_code == 0 && rm.samples.back().exit_code == 0;
    nlohmann::json rep = nlohmann::json::parse(read_file(report_path), nullptr, false);
    if (rep.is_discarded() || !rep["failed"].empty()) ok = false;
    std::uint64_t freed = rep.is_discarded() ? 0 : rep["freed_bytes"].get<std::uint64_t>();
    bool same = listing(a) == listing(b);
    std::printf(
        "round %d: copies made in %.1f s; ours %.3f s, rm -rf %.3f s; freed %s%s; "
        "remaining trees %s; failures %s\n",
        r + 1, copy_s, ours.samples.back().wall_s, rm.samples.back().wall_s, mib(freed).c_str(),
        ours_cmds.size() == 1 ? (freed == expected_bytes ? " (= scan)" : " (!= scan)")
                              : " (last batch)",
        same ? "identical" : "DIFFER", ok ? "none" : "SOME");
    std::fflush(stdout);
    all_good = all_good && ok && same && (ours_cmds.size() != 1 || freed == expected_bytes);
    remove_all(a);
    remove_all(b);
  }

  std::printf("\ncorpus %s; load average after the runs: %s\n", corpus.c_str(),
              load_average().c_str());
  print_table({ours, rm});
  double ratio = ours.wall() / rm.wall();
  std::printf("\nratio (medians): ours / rm -rf = %.2fx   goal <= 1.1x   %s\n", ratio,
              ratio <= 1.1 ? "MET" : "MISSED");
  std::printf("results: %s\n", all_good ? "every directory removed, nothing else touched"
                                        : "SOMETHING WENT WRONG (see rounds above)");
  return all_good ? 0 : 1;
}
