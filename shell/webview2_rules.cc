/*
 * Decides everything from the arguments alone, with no system calls or shared state, so the
 * functions can be called in any order.
 */
#include "shell/webview2_rules.h"

#include <charconv>

namespace trovella::shell {

bool runtime_can_show_page(std::string_view version) {
  int major = 0;
  const auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (error != std::errc() || end == version.data() || end == version.data() + version.size() ||
      *end != '.') {
    return false;
  }
  return major >= kMinRuntimeMajor;
}

bool is_editing_menu_entry(std::string_view name) {
  constexpr std::string_view kKept[] = {"undo",      "redo",  "cut",
                                        "copy",      "paste", "pasteAndMatchStyle",
                                        "selectAll", "emoji", "spellCheck"};
  for (const std::string_view kept : kKept) {
    if (name == kept) return true;
  }
  return false;
}

std::wstring user_data_folder(std::wstring_view local_app_data, std::string_view app_id) {
  while (local_app_data.ends_with(L'\\') || local_app_data.ends_with(L'/')) {
    local_app_data.remove_suffix(1);
  }
  std::wstring out(local_app_data);
  out += L'\\';
  // Going through unsigned char keeps a byte above 0x7F from being sign-extended.
  for (const char c : app_id) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

bool busy_at_creation(std::int32_t result) {
  constexpr std::uint32_t kBusy = 170, kInvalidState = 5023;  // ERROR_BUSY, ERROR_INVALID_STATE
  constexpr std::uint32_t kFromWin32 = 0x80070000u;           // HRESULT_FROM_WIN32
  // An HRESULT failure is negative as signed; unsigned, 170 (0xAA) in its wrapped form matches as
  // 0x800700AA.
  const auto r = static_cast<std::uint32_t>(result);
  return r == kBusy || r == kInvalidState || r == (kFromWin32 | kBusy) ||
         r == (kFromWin32 | kInvalidState);
}

unsigned creation_retry_delay_ms(int attempt) {
  // The clamp keeps the shift within 0 to 7: attempt 3 gives 200 << 2 = 800, and attempts from 8
  // up give 25600.
  return 200u << (attempt < 1 ? 0 : attempt > 8 ? 7 : attempt - 1);
}

}  // namespace trovella::shell
