// Which directory a cleanup removes: the text of a path resolved to an open
// parent directory and a native name. Written once for every platform, on
// the seam alone; only removing what it resolved is native
// (remove_resolved).
#include "engine/walk/resolve.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/platform/remove_internal.h"
#include "engine/platform/trash.h"
#include "engine/walk/identity.h"
#include "engine/walk/paths.h"

namespace trovella::platform {

namespace {

RemoveResult failure(Error error) {
  RemoveResult result;
  result.error = error;
  return result;
}

RemoveResult refusal(Refusal kind, Error error = {}) {
  RemoveResult result = failure(error);
  result.refusal = kind;
  return result;
}

bool has_replacement(PathView part) {
  static const PathString replacement = to_native("\xEF\xBF\xBD");
  return part.find(replacement) != PathView::npos;
}

// The native name in `dir` that the text `part` stands for. A part without
// U+FFFD is taken as it is. One with it came from a lossy conversion: every
// entry whose lossy text equals it is a candidate, the exact name included,
// and only a single candidate names anything. Only a listing read to its
// end tells: one that broke off may hide a look-alike in its unread part.
RemoveResult match_name(const Dir& dir, PathView part, PathString& native) {
  if (!has_replacement(part)) {
    native.assign(part);
    return {};
  }
  std::string text = to_text_lossy(part);
  DirReader reader(dir);
  Entry e;
  std::size_t matches = 0;
  while (reader.next(e)) {
    if (to_text_lossy(e.name) != text) continue;
    if (++matches == 1) native.assign(e.name);
  }
  if (reader.error()) return failure(reader.error());
  if (matches == 0) return failure(Error::native(kResolveCodes.no_match));
  if (matches > 1) {
    RemoveResult ambiguous = refusal(Refusal::kAmbiguous);
    ambiguous.name = std::move(text);
    ambiguous.matches = matches;
    return ambiguous;
  }
  return {};
}

// The leading part of `path` up to (not including) `part`, one of its views,
// without trailing separators unless they belong to a root ("/", "C:\").
PathString prefix_before(const PathString& path, PathView part) {
  PathString prefix = path.substr(0, static_cast<std::size_t>(part.data() - path.data()));
  while (prefix.size() > 1 && is_separator(prefix.back())) {
    const std::vector<PathView> parts = path_components(prefix);
    if (parts.size() == 1 && is_root_component(parts[0])) break;
    prefix.pop_back();
  }
  return prefix.empty() ? to_native(".") : prefix;
}

// The last component of `path` as written: "." and ".." name no removable
// directory of their own (and the system would resolve them away).
bool ends_in_dots(const PathString& path) {
  PathView p(path);
  while (p.size() > 1 && is_separator(p.back())) p.remove_suffix(1);
  std::size_t start = p.size();
  while (start > 0 && !is_separator(p[start - 1])) --start;
  const std::string tail = to_text_lossy(p.substr(start));
  return tail == "." || tail == "..";
}

// Opens the plain subdirectory that `part` stands for in `parent`, never
// through a link or a mount point. `beneath_root`: a link or a mount point
// there leads outside the scanned folder.
RemoveResult step_down(Dir& parent, PathView part, bool beneath_root) {
  PathString name;
  if (RemoveResult matched = match_name(parent, part, name); matched.failed()) return matched;
  Outcome<Dir> next = open_subdir(parent, name);
  if (!next) {
    const ErrorKind why = next.error().kind();
    if (beneath_root && (why == ErrorKind::kLink || why == ErrorKind::kMountPoint)) {
      RemoveResult outside = refusal(Refusal::kLinkOnTheWay);
      outside.name = to_text_lossy(part);
      return outside;
    }
    return failure(next.error());
  }
  parent = std::move(*next);
  return {};
}

// The open directory that holds the last component of `path`, and that
// component's native name. The components before the first one holding
// U+FFFD go to the system in one piece, resolved as it resolves paths (long
// paths included); from that one on, each is matched by match_name and
// entered without following a link or crossing a mount, since a lossy text
// could otherwise be steered elsewhere by a look-alike link.
RemoveResult resolve_free(const PathString& path, Dir& parent, PathString& base) {
  std::vector<PathView> parts = path_components(path);
  if (parts.empty()) return refusal(Refusal::kEmptyPath, Error::native(kResolveCodes.empty_path));
  if (parts.size() == 1 && is_root_component(parts[0])) {
    return refusal(Refusal::kFileSystemRoot, Error::of(ErrorKind::kBusy));
  }
  const std::size_t last = parts.size() - 1;
  std::size_t i = last;
  for (std::size_t j = 0; j < last; ++j) {
    if (!is_root_component(parts[j]) && has_replacement(parts[j])) {
      i = j;
      break;
    }
  }
  Outcome<Dir> opened = open_dir(prefix_before(path, parts[i]), Follow::kYes);
  if (!opened) return failure(opened.error());
  parent = std::move(*opened);
  for (; i < last; ++i) {
    if (RemoveResult stepped = step_down(parent, parts[i], false); stepped.failed()) return stepped;
  }
  return match_name(parent, parts[last], base);
}

// The same beneath the open `root`: `path` must start with the components of
// `root`, and each further component is a plain subdirectory of the one
// before (no link, no mount point, no ".."). With `root_id`, the directory
// opened at `root` must be the one the scan walked.
RemoveResult resolve_beneath(const PathString& path, const PathString& root,
                             const std::optional<RootId>& root_id, Dir& parent, PathString& base) {
  std::vector<PathView> r = path_components(root);
  std::vector<PathView> p = path_components(path);
  if (p.size() <= r.size() || !std::equal(r.begin(), r.end(), p.begin())) {
    return refusal(Refusal::kOutsideRoot);
  }
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (to_text_lossy(p[i]) == "..") return refusal(Refusal::kOutsideRoot);
  }
  // The root resolves as the scan resolved it: a link at the root is followed.
  Outcome<Dir> opened = open_dir(root, Follow::kYes);
  if (!opened) return failure(opened.error());
  parent = std::move(*opened);
  // The text alone may now lead elsewhere (a link flipped, a folder moved
  // into its place): only the very directory the scan walked will do.
  if (root_id && !same_root(*root_id, root_identity(parent))) {
    return refusal(Refusal::kRootChanged);
  }
  const std::size_t last = p.size() - 1;
  for (std::size_t i = r.size(); i < last; ++i) {
    if (RemoveResult stepped = step_down(parent, p[i], true); stepped.failed()) return stepped;
  }
  return match_name(parent, p[last], base);
}

}  // namespace

RemoveResult resolve_path(const std::string& path, const std::optional<std::string>& root,
                          const std::optional<RootId>& root_id, Dir& parent, PathString& base) {
  if (path.find('\0') != std::string::npos) return refusal(Refusal::kNulInPath);
  if (root && root->find('\0') != std::string::npos) return refusal(Refusal::kNulInPath);
  const PathString native = to_native(path);
  if (native.empty()) return refusal(Refusal::kEmptyPath, Error::native(kResolveCodes.empty_path));
  if (ends_in_dots(native)) return refusal(Refusal::kDots, Error::native(kResolveCodes.dots));
  return root ? resolve_beneath(native, to_native(*root), root_id, parent, base)
              : resolve_free(native, parent, base);
}

RemoveResult remove_tree(const std::string& path, const std::optional<std::string>& root,
                         const std::optional<RootId>& root_id) {
  Dir parent;
  PathString base;
  RemoveResult resolved = resolve_path(path, root, root_id, parent, base);
  if (resolved.failed()) return resolved;
  return remove_resolved(std::move(parent), base);
}

RemoveResult trash_tree(const std::string& path, const std::optional<std::string>& root,
                        const std::optional<RootId>& root_id) {
  Dir parent;
  PathString base;
  RemoveResult resolved = resolve_path(path, root, root_id, parent, base);
  if (resolved.failed()) return resolved;
  return trash_resolved(std::move(parent), base);
}

}  // namespace trovella::platform
