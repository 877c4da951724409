// Scanning, the engine's public entry for a scan: discovery of target
// directories below a root (discovery.h), then measuring (measuring.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/emitter.h"
#include "engine/records.h"
#include "engine/result.h"

namespace trovella::engine {

// The 21 built-in directory names, in comparison order.
[[nodiscard]] std::vector<std::string> default_targets();

// True for the folders where version control keeps a repository's history
// (.git, .hg, .svn): no build brings one back, so no scan offers them.
[[nodiscard]] bool is_repository_folder(std::string_view name);

// Why `name` cannot be a directory name to look for, or "" when it can: it
// is empty, "." or "..", holds a separator ('/' or '\\') or a NUL, or is a
// repository's folder.
[[nodiscard]] std::string name_problem(std::string_view name);

// Whether `path` names a folder now (following links): what the settings
// warn about for an excluded folder that does not exist.
[[nodiscard]] bool folder_exists(const std::string& path);

// What a scan may be asked beyond its root and names.
struct ScanOptions {
  // Folders never entered nor reported, each with everything below it: whole
  // paths, compared component by component once links are resolved (a
  // sibling with a longer name is not one of them). One that does not exist,
  // or lies outside the root, changes nothing; one that is the root or holds
  // it leaves nothing to search. A found folder holding one is not reported,
  // since cleaning it up would remove what lies excluded inside.
  std::vector<std::string> exclude;
  // Hidden folders (platform::is_hidden_dir) are neither entered nor
  // reported; a found folder's own hidden name (".venv") still matches.
  bool skip_hidden = false;
  // Set from any thread to stop the scan: discovery and measuring end
  // promptly, and the report holds only the folders measured completely,
  // with `stopped` set.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The whole scan job: checks that `root` is a directory (following links),
// discovers, measures. Blocks the calling thread until done; the measuring
// stage runs on oneTBB's pool, with four threads per core (at most 64, and no
// more than the free descriptors allow) so that a cold cache has requests
// enough in flight, each found directory from the moment discovery reports
// it. Fails with "目录不存在: " + root when the root is no directory, and
// with "无法读取目录: " + root + ": " + the system's error when it cannot be
// opened or listed (say, a sandbox refusing the calls that list it): a root
// that cannot be read is no empty result. `targets` empty means
// default_targets(); one that is a repository's folder fails the scan
// before anything is read ("cannot look for .git: " + name_problem()).
// Other names are taken as they are: one that no directory can have finds
// nothing.
[[nodiscard]] Result<ScanReport> run_scan(EmitterPtr emitter, std::string root,
                                          std::vector<std::string> targets,
                                          ScanOptions options = {});

}  // namespace trovella::engine
