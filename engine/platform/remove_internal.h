// Removal's part of the seam: what the portable resolution of a cleanup
// (engine/walk/resolve.cc) needs of each port's removal file, and the pass
// over a directory that both ports remove with. Only the ports and the
// resolution include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/platform/fs.h"
#include "engine/walk/name_list.h"
#include "engine/walk/sizes.h"

namespace trovella::platform {

// The platform's codes for what resolution refuses by itself, for their
// texts (a file-system root alone is Error::of(ErrorKind::kBusy)).
struct ResolveCodes {
  ErrorCode empty_path;  // the path is empty
  ErrorCode no_match;    // no entry of a parent is shown as the text asked for
  ErrorCode dots;        // the path ends in "." or ".."
};
extern const ResolveCodes kResolveCodes;

// The subdirectories one pass of a removal over a directory leaves to remove
// next, in listing order. At most kMax are noted per pass; a directory with
// more is listed again once these are gone, so memory does not grow with
// fan-out.
class PendingDirs final {
 public:
  static constexpr std::size_t kMax = 4096;
  void clear() {
    names_.clear();
    next_ = {};
    more_ = false;
  }
  void note(PathView name) {
    if (names_.size() == kMax) {
      more_ = true;
      return;
    }
    names_.push_back(name);
  }
  // The next noted name, until there is none.
  [[nodiscard]] bool take(PathString& name) {
    PathView next;
    if (!names_.next(next_, next)) return false;
    name.assign(next);
    return true;
  }
  // Subdirectories beyond the noted ones are left: list again.
  [[nodiscard]] bool more() const { return more_; }

 private:
  NameList names_;
  NameList::Cursor next_;
  bool more_ = false;
};

// A failure that concerns the entry alone, not where the removal is: the
// removal goes on with the rest of the tree and leaves the entry (and the
// folders holding it). Denied (a folder not ours to write, the immutable
// flag, the read-only mark), in use by a program, busy (a file that is a
// mount point).
inline bool resists_alone(const Error& e) {
  return e.kind() == ErrorKind::kDenied || e.kind() == ErrorKind::kInUse ||
         e.kind() == ErrorKind::kBusy;
}

// Notes in `result` an entry that resisted with `error`: `name` in the
// directory `within` (relative to the removed path, empty for the path
// itself). Every one is counted; the first one's path and error are kept.
// True for the first.
inline bool note_resisting(RemoveResult& result, PathView within, PathView name,
                           const Error& error) {
  if (result.resisted++ != 0) return false;
  PathString relative(within);
  join_path(relative, name);
  result.first_resisting = to_text_lossy(relative);
  result.error = error;
  return true;
}

// One pass of a removal over the open `dir`, listed from its start: every
// entry that is no directory goes through `remove_entry(name, removed)`,
// which returns the error, if any, and sets `removed` when that call is the
// one that removed it; the length of each regular file so removed is added
// to `freed`, and the blocks of each entry so removed that had no other name
// left to `freed_disk` (only then does the file system get them back).
// Subdirectories are noted in `pending`. Returns the error that stops the
// tree, if any; a directory removed meanwhile lists as not found: it is
// gone, as wanted.
//
// `resisted(name, error)`, where given, is asked about an entry whose own
// removal failed: true when it noted the entry as one that resists (a
// failure of that entry only), and the pass goes on with the rest.
template <class RemoveEntry, class Resisted>
Error remove_pass(const Dir& dir, PendingDirs& pending, std::uint64_t& freed,
                  std::uint64_t& freed_disk, RemoveEntry remove_entry, Resisted resisted) {
  pending.clear();
  DirReader reader(dir);
  Entry e;
  while (reader.next(e)) {
    if (e.type == EntryType::kDirectory) {
      pending.note(e.name);
      continue;
    }
    // Measured just before its own removal, and counted only if that call
    // is the one that removed it: a name another removal took first is not
    // ours to count. Of a file with several names, the last one removed
    // (here or elsewhere) gives its blocks back.
    std::uint64_t length = 0, disk = 0;
    if (const Outcome<EntryInfo> info = reader.info(e)) {
      length = info->regular ? info->length : 0;
      disk = info->links <= 1 ? info->allocated : 0;
    }
    bool removed = false;
    if (Error err = remove_entry(e.name, removed)) {
      if (resisted(e.name, err)) continue;
      return err;
    }
    if (removed) {
      freed = add_sizes(freed, length);
      freed_disk = add_sizes(freed_disk, disk);
    }
  }
  return reader.error().kind() == ErrorKind::kNotFound ? Error() : reader.error();
}

template <class RemoveEntry>
Error remove_pass(const Dir& dir, PendingDirs& pending, std::uint64_t& freed,
                  std::uint64_t& freed_disk, RemoveEntry remove_entry) {
  return remove_pass(dir, pending, freed, freed_disk, remove_entry,
                     [](PathView, const Error&) { return false; });
}

// Removes the entry `base` of the open `parent` as remove_tree says, the
// path's resolution done.
[[nodiscard]] RemoveResult remove_resolved(Dir parent, const PathString& base);

}  // namespace trovella::platform
