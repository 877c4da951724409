// Which directory a cleanup removes: the text of a path resolved to an open
// parent directory and a native name. Written once for every platform, on
// the seam alone; only removing what it resolved is native
// (remove_resolved).
#include <algorithm>
#include <string>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/platform/remove_internal.h"

namespace trovella::platform {

namespace {

// A failure of resolution: the seam's error, or a text of its own.
struct Refusal {
  Error error;
  std::string text;  // used instead of the error's text when set
  [[nodiscard]] bool failed() const { return error || !text.empty(); }
  [[nodiscard]] std::string message() const { return text.empty() ? error.text() : text; }
};

bool has_replacement(PathView part) {
  static const PathString replacement = to_native("\xEF\xBF\xBD");
  return part.find(replacement) != PathView::npos;
}

// The native name in `dir` that the text `part` stands for. A part without
// U+FFFD is taken as it is. One with it came from a lossy conversion: every
// entry whose lossy text equals it is a candidate, the exact name included,
// and only a single candidate names anything.
Refusal match_name(const Dir& dir, PathView part, PathString& native) {
  if (!has_replacement(part)) {
    native.assign(part);
    return {};
  }
  const std::string text = to_text_lossy(part);
  DirReader reader(dir);
  Entry e;
  std::size_t matches = 0;
  while (reader.next(e)) {
    if (to_text_lossy(e.name) != text) continue;
    if (++matches == 1) native.assign(e.name);
  }
  if (matches == 0) {
    return {reader.error() ? reader.error() : Error::native(kResolveCodes.no_match), {}};
  }
  if (matches > 1) {
    return {
        {},
        "ambiguous name: " + std::to_string(matches) + " entries are shown as \"" + text + "\""};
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
// through a link or a mount point.
Refusal step_down(Dir& parent, PathView part, const std::string& outside) {
  PathString name;
  if (Refusal refusal = match_name(parent, part, name); refusal.failed()) return refusal;
  Outcome<Dir> next = open_subdir(parent, name);
  if (!next) {
    const ErrorKind why = next.error().kind();
    if (!outside.empty() && (why == ErrorKind::kLink || why == ErrorKind::kMountPoint)) {
      return {{}, outside + ": " + to_text_lossy(part) + " is a link or a mount point"};
    }
    return {next.error(), {}};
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
Refusal resolve_free(const PathString& path, Dir& parent, PathString& base) {
  std::vector<PathView> parts = path_components(path);
  if (parts.empty()) return {Error::native(kResolveCodes.empty_path), {}};
  if (parts.size() == 1 && is_root_component(parts[0])) return {Error::of(ErrorKind::kBusy), {}};
  const std::size_t last = parts.size() - 1;
  std::size_t i = last;
  for (std::size_t j = 0; j < last; ++j) {
    if (!is_root_component(parts[j]) && has_replacement(parts[j])) {
      i = j;
      break;
    }
  }
  Outcome<Dir> opened = open_dir(prefix_before(path, parts[i]), Follow::kYes);
  if (!opened) return {opened.error(), {}};
  parent = std::move(*opened);
  for (; i < last; ++i) {
    if (Refusal refusal = step_down(parent, parts[i], {}); refusal.failed()) return refusal;
  }
  return match_name(parent, parts[last], base);
}

// The same beneath the open `root`: `path` must start with the components of
// `root`, and each further component is a plain subdirectory of the one
// before (no link, no mount point, no ".."). With `root_id`, the directory
// opened at `root` must be the one the scan walked.
Refusal resolve_beneath(const PathString& path, const PathString& root,
                        const std::optional<DirId>& root_id, Dir& parent, PathString& base) {
  const std::string outside = "not inside the scanned folder " + to_text_lossy(root);
  std::vector<PathView> r = path_components(root);
  std::vector<PathView> p = path_components(path);
  if (p.size() <= r.size() || !std::equal(r.begin(), r.end(), p.begin())) return {{}, outside};
  for (std::size_t i = r.size(); i < p.size(); ++i) {
    if (to_text_lossy(p[i]) == "..") return {{}, outside};
  }
  // The root resolves as the scan resolved it: a link at the root is followed.
  Outcome<Dir> opened = open_dir(root, Follow::kYes);
  if (!opened) return {opened.error(), {}};
  parent = std::move(*opened);
  // The text alone may now lead elsewhere (a link flipped, a folder moved
  // into its place): only the very directory the scan walked will do.
  if (root_id && dir_id(parent) != root_id) return {{}, root_changed_text(to_text_lossy(root))};
  const std::size_t last = p.size() - 1;
  for (std::size_t i = r.size(); i < last; ++i) {
    if (Refusal refusal = step_down(parent, p[i], outside); refusal.failed()) return refusal;
  }
  return match_name(parent, p[last], base);
}

}  // namespace

RemoveResult remove_tree(const std::string& path, const std::optional<std::string>& root,
                         const std::optional<DirId>& root_id) {
  if (path.find('\0') != std::string::npos) return {kResolveCodes.nul_text, 0};
  if (root && root->find('\0') != std::string::npos) return {kResolveCodes.nul_text, 0};
  const PathString native = to_native(path);
  if (native.empty()) return {error_text(kResolveCodes.empty_path), 0};
  if (ends_in_dots(native)) return {error_text(kResolveCodes.dots), 0};
  Dir parent;
  PathString base;
  Refusal refusal = root ? resolve_beneath(native, to_native(*root), root_id, parent, base)
                         : resolve_free(native, parent, base);
  if (refusal.failed()) return {refusal.message(), 0};
  return remove_resolved(std::move(parent), base);
}

}  // namespace trovella::platform
