// The bridge's secret, for every web-view backend: with it the page proves
// that a message is its own. Made from the system's random source; a source
// that fails refuses the window, since a secret of zeros or of the clock
// would let any document in the web view call the program's commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/hex.h"
#include "engine/result.h"

namespace trovella::shell {

inline constexpr std::size_t kSecretBytes = 16;

// Fills `bytes` with `size` random bytes from the system: nullopt when it
// did, else why not.
template <class Fill>
[[nodiscard]] engine::Result<std::string> make_secret(Fill fill) {
  unsigned char bytes[kSecretBytes] = {};
  if (const std::optional<std::string> error = fill(bytes, sizeof(bytes))) {
    return engine::Result<std::string>::failure("the bridge's secret cannot be made: " + *error);
  }
  return engine::Result<std::string>::success(
      engine::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes))));
}

}  // namespace trovella::shell
