#include "engine/remove.h"

#include "engine/platform/fs.h"

namespace trovella::engine {

DeleteReport run_delete(EmitterPtr emitter, std::vector<std::string> paths,
                        std::optional<std::string> root, std::optional<std::string> root_id) {
  DeleteReport report;
  const std::uint64_t total = paths.size();
  std::uint64_t done = 0;
  std::optional<platform::DirId> id;
  std::string refusal;
  if (root_id) {
    id = platform::dir_id_of_text(*root_id);
    if (!root) {
      refusal = "a scanned folder's id needs the scanned folder";
    } else if (!id) {
      refusal = "not the id of a scanned folder: " + *root_id;
    }
  }
  // Below the least a cleanup can work with, every path fails at once,
  // untouched, rather than wait for descriptors that may never come.
  if (refusal.empty()) {
    const std::size_t free = platform::descriptors_free();
    const std::size_t needed = platform::removal_descriptors_needed();
    if (free < needed) refusal = platform::too_few_descriptors_text(free, needed);
  }
  for (const std::string& p : paths) {
    platform::RemoveResult removed =
        refusal.empty() ? platform::remove_tree(p, root, id) : platform::RemoveResult{refusal, 0};
    // Out of descriptors even after waiting: the paths left fail at once,
    // rather than wait as long again each.
    if (removed.exhausted) {
      refusal = platform::too_few_descriptors_text(platform::descriptors_free(),
                                                   platform::removal_descriptors_needed());
    }
    if (removed.error.empty()) {
      report.freed_bytes = platform::add_sizes(report.freed_bytes, removed.freed);
      ++report.ok;
    } else {
      report.failed.push_back(DeleteFailure{p, std::move(removed.error), removed.freed});
    }
    ++done;
    ProgressEvent ev{"delete", done, total, p, total, report.freed_bytes};
    emit_progress(*emitter, kDeleteProgress, ev);
  }
  return report;
}

}  // namespace trovella::engine
