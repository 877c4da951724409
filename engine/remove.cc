#include "engine/remove.h"

#include "engine/platform/fs.h"
#include "engine/platform/holders.h"
#include "engine/trash.h"
#include "engine/walk/budget.h"
#include "engine/walk/identity.h"
#include "engine/walk/resolve.h"
#include "engine/walk/sizes.h"

namespace trovella::engine {

namespace {

// Why every path of a cleanup was refused before any was looked at.
enum class Refused : std::uint8_t {
  kNone,
  kIdWithoutRoot,      // a scanned folder's id came without the folder
  kIdInvalid,          // the id is none a scan could have given
  kTooFewDescriptors,  // below the least a cleanup can work with
};

// A path's failure as the page and the command line read it: the text,
// made here only, from the values the removal gave, and its code.
// The codes are those below and error_code()'s. "repository" is reserved:
// the page has words for it, but no cleanup gives it, since no scan reports
// a repository's folder (is_repository_folder) for a cleanup to name.
struct Described {
  std::string text;
  std::string code;
};

// "node.exe (pid 4242), Code.exe (pid 17)".
std::string held_by_text(const std::vector<platform::Process>& processes) {
  std::string text;
  for (const platform::Process& p : processes) {
    if (!text.empty()) text += ", ";
    text += (p.name.empty() ? std::string("?") : p.name) + " (pid " + std::to_string(p.pid) + ")";
  }
  return text;
}

std::vector<Holder> holders(const std::vector<platform::Process>& processes) {
  std::vector<Holder> out;
  out.reserve(processes.size());
  for (const platform::Process& p : processes) out.push_back(Holder{p.name, p.pid});
  return out;
}

Described describe(const platform::RemoveResult& r, const std::optional<std::string>& root) {
  using platform::Refusal;
  // The root as the resolution compared it: its native form, as text.
  auto root_text = [&] { return platform::to_text_lossy(platform::to_native(root.value_or(""))); };
  switch (r.refusal) {
    case Refusal::kNone:
      break;
    case Refusal::kNulInPath:
      return {platform::nul_in_path_text(), "invalid_path"};
    case Refusal::kEmptyPath:
    case Refusal::kDots:
      return {r.error.text(), "invalid_path"};
    case Refusal::kFileSystemRoot:
    case Refusal::kMountPoint:
      return {r.error.text(), "mount_point"};
    case Refusal::kOutsideRoot:
      return {"not inside the scanned folder " + root_text(), "outside_root"};
    case Refusal::kLinkOnTheWay:
      return {"not inside the scanned folder " + root_text() + ": " + r.name +
                  " is a link or a mount point",
              "outside_root"};
    case Refusal::kRootChanged:
      return {"the scanned folder " + root_text() + " has changed since the scan; scan again",
              "root_changed"};
    case Refusal::kNoTrash:
      return {"no Trash can be used for it" + (r.name.empty() ? "" : " at " + r.name) + ": " +
                  r.error.text() + "; nothing was moved",
              "no_trash"};
    case Refusal::kTrashElsewhere:
      return {"the Trash " + r.name + " is on another file system: " + r.error.text() +
                  "; nothing was moved",
              "no_trash"};
    case Refusal::kAmbiguous:
      return {"ambiguous name: " + std::to_string(r.matches) + " entries are shown as \"" + r.name +
                  "\"",
              "ambiguous"};
  }
  std::string text = r.error.text();
  // A sharing violation left after every attempt says what holds the file,
  // by name where the system names it.
  if (r.error.kind() == platform::ErrorKind::kInUse && !r.held_by.empty()) {
    text += ": in use by " + held_by_text(r.held_by) +
            (r.held_by.size() == 1 ? "; close it and try again" : "; close them and try again");
  } else if (r.error.kind() == platform::ErrorKind::kInUse) {
    text += ": a file is in use by another program; close it and try again";
  }
  return {std::move(text), error_code(r.error.kind())};
}

// How a cleanup takes each path away.
enum class Cleanup : std::uint8_t { kDelete, kTrash };

// The one loop of both cleanups: the refusals of every path, the order, the
// stop, the events, the report.
DeleteReport run_cleanup(Cleanup how, EmitterPtr emitter, std::vector<std::string> paths,
                         std::optional<std::string> root, std::optional<std::string> root_id,
                         std::shared_ptr<const std::atomic<bool>> stop) {
  DeleteReport report;
  const std::uint64_t total = paths.size();
  std::uint64_t done = 0;
  std::optional<platform::RootId> id;
  Refused refused = Refused::kNone;
  if (root_id) {
    id = platform::root_id_of_text(*root_id);
    if (!root) {
      refused = Refused::kIdWithoutRoot;
    } else if (!id) {
      refused = Refused::kIdInvalid;
    }
  }
  // Below the least a cleanup can work with, every path fails at once,
  // untouched, rather than wait for descriptors that may never come.
  std::size_t free = 0;
  const std::size_t needed = platform::removal_descriptors_needed();
  if (refused == Refused::kNone) {
    free = platform::descriptors_free();
    if (free < needed) refused = Refused::kTooFewDescriptors;
  }
  // Where the user's processes work and what they hold, once for the
  // cleanup, before anything is removed.
  std::optional<platform::ProcessSnapshot> processes;
  if (refused == Refused::kNone && !paths.empty()) processes = platform::ProcessSnapshot::take();
  for (const std::string& p : paths) {
    // Between two paths only: a folder begun is removed as far as it goes.
    if (stop && stop->load()) {
      report.cancelled = total - done;
      break;
    }
    platform::RemoveResult removed;
    Described failed;
    std::vector<platform::Process> users;
    switch (refused) {
      case Refused::kNone:
        if (processes) users = processes->inside(platform::to_native(p));
        removed = how == Cleanup::kTrash ? platform::trash_tree(p, root, id)
                                         : platform::remove_tree(p, root, id);
        if (removed.failed()) failed = describe(removed, root);
        // Out of descriptors even after waiting: the paths left fail at
        // once, rather than wait as long again each.
        if (removed.error.kind() == platform::ErrorKind::kExhausted) {
          free = platform::descriptors_free();
          refused = Refused::kTooFewDescriptors;
        }
        break;
      case Refused::kIdWithoutRoot:
        failed = {"a scanned folder's id needs the scanned folder", "other"};
        break;
      case Refused::kIdInvalid:
        failed = {"not the id of a scanned folder: " + *root_id, "other"};
        break;
      case Refused::kTooFewDescriptors:
        failed = {platform::too_few_descriptors_text(free, needed), "too_few_descriptors"};
        break;
    }
    if (failed.code.empty()) {
      report.freed_bytes = platform::add_sizes(report.freed_bytes, removed.freed);
      ++report.ok;
      if (!users.empty()) report.busy.push_back(BusyPath{p, holders(users)});
    } else {
      report.failed.push_back(DeleteFailure{p, std::move(failed.text), removed.freed,
                                            std::move(failed.code), holders(removed.held_by)});
      if (removed.resisted > 0) {
        report.failed.back().blocked =
            DeleteFailure::Blocked{removed.first_resisting, removed.resisted};
      }
    }
    report.freed_disk_bytes = platform::add_sizes(report.freed_disk_bytes, removed.freed_disk);
    ++done;
    ProgressEvent ev{how == Cleanup::kTrash ? "trash" : "delete",
                     done,
                     total,
                     p,
                     total,
                     report.freed_bytes,
                     report.freed_disk_bytes};
    emit_progress(*emitter, kDeleteProgress, ev);
  }
  return report;
}

}  // namespace

DeleteReport run_delete(EmitterPtr emitter, std::vector<std::string> paths,
                        std::optional<std::string> root, std::optional<std::string> root_id,
                        std::shared_ptr<const std::atomic<bool>> stop) {
  return run_cleanup(Cleanup::kDelete, std::move(emitter), std::move(paths), std::move(root),
                     std::move(root_id), std::move(stop));
}

DeleteReport run_trash(EmitterPtr emitter, std::vector<std::string> paths,
                       std::optional<std::string> root, std::optional<std::string> root_id,
                       std::shared_ptr<const std::atomic<bool>> stop) {
  return run_cleanup(Cleanup::kTrash, std::move(emitter), std::move(paths), std::move(root),
                     std::move(root_id), std::move(stop));
}

}  // namespace trovella::engine
