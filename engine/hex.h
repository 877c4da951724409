// Bytes as lower-case hexadecimal text, two digits a byte: how git names a
// shared index by its hash, and how the bridge's secret is written.
#pragma once

#include <string>
#include <string_view>

namespace trovella::engine {

[[nodiscard]] inline std::string to_hex(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace trovella::engine
