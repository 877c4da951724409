// Directory identities as text, for a scan's root to be recognised by a
// later cleanup; portable, on the seam alone.
#include "engine/walk/identity.h"

#include <charconv>

namespace trovella::platform {

std::string text_of_dir_id(const DirId& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

namespace {

// Digits only, in `base` (10 or 16, lower case): from_chars alone would take
// a sign or stop early without complaint.
std::optional<std::uint64_t> number(std::string_view digits, int base = 10) {
  // The length cap keeps the text within what 64 bits can need: 20 decimal digits or 16 hex
  // digits. Twenty digits can still overflow, as 99999999999999999999 does; from_chars then
  // reports an error and the text is refused below.
  if (digits.empty() || digits.size() > (base == 10 ? 20u : 16u)) return std::nullopt;
  for (char c : digits) {
    if (!(c >= '0' && c <= '9') && !(base == 16 && c >= 'a' && c <= 'f')) return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Fills from the lowest digit backwards and keeps leading zeros, so 255 gives fourteen zeros and
// "ff". The fixed width lets the two halves of a file id be joined without a separator and split
// again at 16.
std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return out;
}

}  // namespace

std::optional<DirId> dir_id_of_text(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The inode part runs to the end of the text, so a further colon, as in "5:77:9", lands in it
  // and is refused as a non-digit.
  auto device = number(text.substr(0, colon));
  auto inode = number(text.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return DirId{*device, *inode};
}

// The parts must be written in the order of kOrder, or root_id_of_text refuses the text. An absent
// part leaves no trace: device 5, inode 77 and generation 3 alone give "5:77:g3".
std::string text_of_root_id(const RootId& id) {
  std::string text = text_of_dir_id(id.dir);
  if (id.birth) text += ":b" + std::to_string(*id.birth);
  if (id.generation) text += ":g" + std::to_string(*id.generation);
  if (id.volume) text += ":v" + std::to_string(*id.volume);
  if (id.file_id) text += ":f" + hex16(id.file_id->first) + hex16(id.file_id->second);
  return text;
}

std::optional<RootId> root_id_of_text(std::string_view text) {
  // The DirId is the text up to the second colon.
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  const std::optional<DirId> dir = dir_id_of_text(text.substr(0, second));
  if (!dir) return std::nullopt;
  RootId id(*dir);
  std::string_view rest =
      second == std::string_view::npos ? std::string_view() : text.substr(second);
  constexpr std::string_view kOrder = "bgvf";
  std::size_t order = 0;  // the parts come in kOrder, each at most once
  while (!rest.empty()) {
    if (rest.size() < 3 || rest[0] != ':') return std::nullopt;
    // Searching from `order` on refuses repeated and misplaced parts: after "g" it is 2, so a
    // later "b" or second "g" is not found.
    const std::size_t tag = kOrder.find(rest[1], order);
    if (tag == std::string_view::npos) return std::nullopt;
    order = tag + 1;
    // With no further colon, find gives npos and the minimum is the rest's length. For ":b12:g3"
    // `end` is 4, the value "12", and ":g3" remains.
    const std::size_t end = std::min(rest.find(':', 1), rest.size());
    const std::string_view value = rest.substr(2, end - 2);
    rest.remove_prefix(end);
    if (kOrder[tag] == 'f') {
      if (value.size() != 32) return std::nullopt;
      const auto high = number(value.substr(0, 16), 16), low = number(value.substr(16), 16);
      if (!high || !low) return std::nullopt;
      id.file_id = std::make_pair(*high, *low);
      continue;
    }
    const std::optional<std::uint64_t> n = number(value);
    if (!n) return std::nullopt;
    (kOrder[tag] == 'b' ? id.birth : kOrder[tag] == 'g' ? id.generation : id.volume) = *n;
  }
  return id;
}

bool same_root(const RootId& noted, const std::optional<RootId>& now) {
  if (!now || now->dir != noted.dir) return false;
  // A part that was never noted passes, so an identity in the old form is matched by its DirId
  // alone.
  auto holds = [](const auto& part, const auto& given) { return !part || part == given; };
  return holds(noted.birth, now->birth) && holds(noted.generation, now->generation) &&
         holds(noted.volume, now->volume) && holds(noted.file_id, now->file_id);
}

}  // namespace trovella::platform
