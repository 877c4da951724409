// Path components, for comparing paths as components rather than text;
// portable, on each port's root_length and is_separator.
#pragma once

#include <vector>

#include "engine/platform/fs.h"

namespace trovella::platform {

// The components of a path for comparing paths as components rather than
// text: a leading separator is a component of its own; empty parts (doubled
// or trailing separators) and "." parts after the first do not count.
[[nodiscard]] std::vector<PathView> path_components(PathView path);

// True for the component that path_components() gives for a path's root
// ("/" on POSIX; a drive or share root on Windows).
[[nodiscard]] bool is_root_component(PathView part);

}  // namespace trovella::platform
