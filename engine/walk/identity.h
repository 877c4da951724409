// Directory identities as text, for a scan's root to be recognised by a
// later cleanup; portable, on the seam alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/fs.h"

namespace trovella::platform {

// A DirId as text ("DEVICE:INODE" in decimal), and back; parsing gives
// nullopt for anything that text_of_dir_id could not have written.
[[nodiscard]] std::string text_of_dir_id(const DirId& id);
[[nodiscard]] std::optional<DirId> dir_id_of_text(std::string_view text);

}  // namespace trovella::platform
