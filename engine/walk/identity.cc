// Directory identities as text, for a scan's root to be recognised by a
// later cleanup; portable, on the seam alone.
#include "engine/walk/identity.h"

#include <charconv>

namespace trovella::platform {

std::string text_of_dir_id(const DirId& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

std::optional<DirId> dir_id_of_text(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Digits only on each side: from_chars alone would take a sign or stop
  // early without complaint.
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  auto device = number(text.substr(0, colon));
  auto inode = number(text.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return DirId{*device, *inode};
}

}  // namespace trovella::platform
