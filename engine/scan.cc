// The scan job: the root checked, the descriptors and threads shared out,
// discovery feeding measuring.
#include "engine/scan.h"

#include <algorithm>

#include "engine/discovery.h"
#include "engine/markers.h"
#include "engine/measuring.h"
#include "engine/threads.h"
#include "engine/walk/budget.h"
#include "engine/walk/identity.h"

namespace trovella::engine {

std::vector<std::string> default_targets() {
  const auto names = built_in_names();
  return {names.begin(), names.end()};
}

bool is_repository_folder(std::string_view name) {
  return name == ".git" || name == ".hg" || name == ".svn";
}

std::string name_problem(std::string_view name) {
  if (name.empty()) return "a name may not be empty";
  if (name == "." || name == "..") return "a name may not be . or ..";
  if (name.find_first_of("/\\") != std::string_view::npos) return "a name may not hold / or \\";
  if (name.find('\0') != std::string_view::npos) return "a name may not hold a NUL";
  if (is_repository_folder(name)) {
    return "a name may not be .git, .hg or .svn: a repository's history cannot be rebuilt";
  }
  return {};
}

bool folder_exists(const std::string& path) {
  return !path.empty() && platform::is_directory(platform::to_native(path));
}

Result<ScanReport> run_scan(EmitterPtr emitter, std::string root, std::vector<std::string> targets,
                            ScanOptions options) {
  for (const std::string& name : targets) {
    if (is_repository_folder(name)) {
      return Result<ScanReport>::failure("cannot look for " + name + ": " + name_problem(name),
                                         Cause{"invalid_target", name, ""});
    }
  }
  PathString root_path = platform::to_native(root);
  if (!platform::is_directory(root_path)) {
    return Result<ScanReport>::failure("目录不存在: " + root, Cause{"root_missing", root, ""});
  }
  std::vector<std::string> names = targets.empty() ? default_targets() : std::move(targets);
  std::vector<PathString> found;
  std::uint64_t visited = 0;
  WalkRules rules;
  rules.exclude = exclusions_below(root_path, options.exclude);
  rules.skip_hidden = options.skip_hidden;
  rules.stop = options.stop.get();
  // Below the least a scan can work with, it fails at once rather than
  // wait for descriptors that may never come.
  const std::size_t free = platform::descriptors_free();
  const std::size_t needed = platform::scan_descriptors_needed();
  if (free < needed) {
    return Result<ScanReport>::failure(platform::too_few_descriptors_text(free, needed),
                                       Cause{"too_few_descriptors", root, ""});
  }
  platform::WalkBudget budget = platform::walk_budget(free, platform::processors_usable());
  // Fewer walks where the system lets the process start fewer threads; the
  // read-ahead's helpers are served first.
  budget.walks = std::min(budget.walks, thread_share().walks);
  budget.discovery_walks = std::min(budget.discovery_walks, thread_share().helpers + 1);
  Measuring measuring(root_path, *emitter, budget, rules.stop);
  platform::RootId root_id;
  Discovery discovery = discover_dirs(
      *emitter, root_path, names, found, visited,
      [&measuring](FoundDir f) { measuring.add(std::move(f)); }, &budget, &root_id, rules);
  if (discovery.error) {
    if (discovery.error.kind() == platform::ErrorKind::kExhausted)
      discovery.exhausted = true;
    else
      return Result<ScanReport>::failure(
          "无法读取目录: " + root + ": " + discovery.error.text(),
          Cause{"root_unreadable", root, error_code(discovery.error.kind())});
  }
  ScanReport report = measuring.finish(discovery.unreadable, discovery.order);
  // Out of descriptors, even after waiting: what could not be opened would
  // be missing from the report without a word.
  if (discovery.exhausted || measuring.exhausted()) {
    return Result<ScanReport>::failure(
        platform::too_few_descriptors_text(std::min(free, platform::descriptors_free()), needed),
        Cause{"too_few_descriptors", root, ""});
  }
  report.root_id = platform::text_of_root_id(root_id);
  report.not_entered = discovery.not_entered;
  return Result<ScanReport>::success(std::move(report));
}

}  // namespace trovella::engine
