// The keep mark of a found folder's project (markers.h: kKeepMark), written
// and removed for the page's row menu.
#pragma once

#include <cstdint>
#include <string>

#include "engine/result.h"

namespace trovella::engine {

enum class KeepChange : std::uint8_t { kKeep, kUnkeep };

// With kKeep, writes an empty kKeepMark in the folder holding the found
// folder at `path` (its project folder); with kUnkeep, removes the one
// there. Nothing else and nowhere else: `path` must name a real folder (no
// link, no mount point) in a folder opened without following a link at it;
// the mark is made only where nothing of its name is (anything there
// already keeps, and is left as it is), and removed only when it is an
// empty regular file (never a link, a FIFO, a folder, nor a file someone
// wrote in). Gives the mark's path as text, or the failure's text. Blocks
// on the file system: call it off the UI thread.
[[nodiscard]] Result<std::string> change_keep_mark(const std::string& path, KeepChange change);

}  // namespace trovella::engine
