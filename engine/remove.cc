#include "engine/remove.h"

#include "engine/platform/fs.h"

namespace trovella::engine {

DeleteReport run_delete(EmitterPtr emitter, std::vector<std::string> paths,
                        std::optional<std::string> root) {
  DeleteReport report;
  const std::uint64_t total = paths.size();
  std::uint64_t done = 0;
  for (const std::string& p : paths) {
    platform::RemoveResult removed = platform::remove_tree(p, root);
    if (removed.error.empty()) {
      report.freed_bytes += removed.freed;
      ++report.ok;
    } else {
      report.failed.push_back(DeleteFailure{p, std::move(removed.error)});
    }
    ++done;
    ProgressEvent ev{"delete", done, total, p, total, report.freed_bytes};
    emit_progress(*emitter, kDeleteProgress, ev);
  }
  return report;
}

}  // namespace trovella::engine
