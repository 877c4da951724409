#include "engine/remove.h"

#include "engine/platform/fs.h"

namespace trovella::engine {

DeleteReport run_delete(EmitterPtr emitter, std::vector<std::string> paths) {
  DeleteReport report;
  const std::uint64_t total = paths.size();
  std::uint64_t done = 0;
  for (const std::string& p : paths) {
    platform::PathString native = p;
    // Measured through a link at p, as the user saw it; 0 when p is missing.
    std::uint64_t size = native.find('\0') == std::string::npos ? platform::dir_size(native) : 0;
    std::string error = platform::remove_tree(native);
    if (error.empty()) {
      report.freed_bytes += size;
      ++report.ok;
    } else {
      report.failed.push_back(DeleteFailure{p, std::move(error)});
    }
    ++done;
    ProgressEvent ev{"delete", done, total, p, total, report.freed_bytes};
    emit_progress(*emitter, kDeleteProgress, ev);
  }
  return report;
}

}  // namespace trovella::engine
