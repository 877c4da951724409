// Path components, written once for every platform on the two facts each
// port gives: where a path's root ends (root_length) and which characters
// separate components (is_separator).
#include "engine/walk/paths.h"

#include <vector>

namespace trovella::platform {

std::vector<PathView> path_components(PathView path) {
  std::vector<PathView> parts;
  bool first = true;
  if (const std::size_t root = root_length(path); root > 0) {
    parts.push_back(path.substr(0, root));
    path.remove_prefix(root);
    first = false;
  }
  const PathString dot = to_native(".");
  while (!path.empty()) {
    std::size_t cut = 0;
    while (cut < path.size() && !is_separator(path[cut])) ++cut;
    PathView part = path.substr(0, cut);
    if (!part.empty() && !(part == dot && !first)) parts.push_back(part);
    first = false;
    if (cut == path.size()) break;
    path.remove_prefix(cut + 1);
  }
  return parts;
}

bool is_root_component(PathView part) {
  return !part.empty() && root_length(part) == part.size();
}

}  // namespace trovella::platform
