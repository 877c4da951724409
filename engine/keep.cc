/*
 * Creates or removes an empty mark file next to a given folder. The path is split into the folder
 * around it and its last name, the outer folder is opened once, and the name is checked to be a
 * real folder there before the mark is touched. Both changes give the mark's path on success and a
 * sentence naming the request and the path on failure.
 */
#include "engine/keep.h"

#include "engine/markers.h"
#include "engine/platform/fs.h"

namespace trovella::engine {

namespace {

using platform::PathString;

// `path` split into its folder and its last name, trailing separators
// dropped; false for a root alone or a last name of "." or "..".
bool split_last(const PathString& path, PathString& folder, PathString& name) {
  PathString p = path;
  // No loop here cuts into the root. With a root length of 1, "/a/app/target/" gives "/a/app" and
  // "target", and "/target" gives "/" and "target".
  const std::size_t root = platform::root_length(p);
  while (p.size() > root && platform::is_separator(p.back())) p.pop_back();
  std::size_t cut = p.size();
  while (cut > root && !platform::is_separator(p[cut - 1])) --cut;
  name = p.substr(cut);
  if (name.empty() || name == platform::to_native(".") || name == platform::to_native("..")) {
    return false;
  }
  folder = p.substr(0, cut);
  while (folder.size() > root && platform::is_separator(folder.back())) folder.pop_back();
  // A bare relative name such as "target" leaves no folder to open and is refused.
  return !folder.empty();
}

}  // namespace

Result<std::string> change_keep_mark(const std::string& path, KeepChange change) {
  const std::string verb = change == KeepChange::kKeep ? "keep " : "stop keeping ";
  PathString folder, name;
  if (!split_last(platform::to_native(path), folder, name)) {
    return Result<std::string>::failure("cannot " + verb + path + ": it names no folder in one");
  }
  const PathString mark_name = platform::to_native(kKeepMark);
  PathString mark_path = folder;
  platform::join_path(mark_path, mark_name);
  const std::string mark = platform::to_text_lossy(mark_path);
  const auto failed = [&](const platform::Error& e) {
    return Result<std::string>::failure("cannot " + verb + path + ": " + e.text());
  };
  // The check and the change both go through this handle, so they act on the same directory even
  // if the path is renamed meanwhile.
  const platform::Outcome<platform::Dir> project =
      platform::open_dir(folder, platform::Follow::kNo);
  if (!project) return failed(project.error());
  // Only beside the very folder the row names.
  if (const platform::Outcome<platform::DirId> id = platform::plain_subdir_id(*project, name);
      !id) {
    return failed(id.error());
  }
  if (change == KeepChange::kKeep) {
    // Whatever is there already is a mark.
    if (platform::entry_modified(*project, mark_name)) return Result<std::string>::success(mark);
    // Also reached when the lookup above failed for another reason than absence; the error of
    // creating is then what the caller sees.
    if (const platform::Error e = platform::create_empty_file(*project, mark_name)) {
      return failed(e);
    }
    return Result<std::string>::success(mark);
  }
  // Three outcomes: an error, false for an entry left in place because it is not an empty file,
  // true once it is gone.
  const platform::Outcome<bool> removed = platform::remove_empty_file(*project, mark_name);
  if (!removed) {
    if (removed.error().kind() == platform::ErrorKind::kNotFound) {
      return Result<std::string>::failure("cannot " + verb + path + ": " + mark +
                                          " is not there; the mark that keeps it lies inside "
                                          "it or further up");
    }
    return failed(removed.error());
  }
  if (!*removed) {
    return Result<std::string>::failure("cannot " + verb + path + ": " + mark +
                                        " is not an empty file, so it is left for you to remove");
  }
  return Result<std::string>::success(mark);
}

}  // namespace trovella::engine
