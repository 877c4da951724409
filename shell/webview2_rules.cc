#include "shell/webview2_rules.h"

#include <charconv>

#include "shell/bridge_host.h"
#include "shell/resources.h"

namespace trovella::shell {

PageResponse route_page_request(std::string_view uri) {
  if (!is_page_uri(uri)) return {403, "Forbidden", "text/plain; charset=utf-8", {}};
  std::string_view path = uri.substr(kPageOrigin.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  if (const PageFile* file = find_page_file(path)) {
    return {200, "OK", file->content_type, file->bytes};
  }
  return {404, "Not Found", "text/plain; charset=utf-8", {}};
}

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
  for (const char c : app_id) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

}  // namespace trovella::shell
