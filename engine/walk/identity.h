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

// A RootId as text: its DirId as text_of_dir_id writes it, then each part
// it holds as ":" and a letter, in this order: "b" birth, "g" generation,
// "v" volume (decimal), "f" file id (32 hex digits). Parsing takes the old
// form ("DEVICE:INODE") too, as an identity without further parts; nullopt
// for anything text_of_root_id could not have written.
[[nodiscard]] std::string text_of_root_id(const RootId& id);
[[nodiscard]] std::optional<RootId> root_id_of_text(std::string_view text);

// Whether `now` is the directory `noted` names: the same DirId, and every
// further part `noted` holds given by `now` and equal (one it cannot give
// now is no proof: it does not match).
[[nodiscard]] bool same_root(const RootId& noted, const std::optional<RootId>& now);

}  // namespace trovella::platform
