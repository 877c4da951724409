// The rules of the WebView2 backend that need no Windows: which runtimes can
// show the page, which context-menu entries stay, and where the web view
// keeps its data. Portable, so they are tested natively
// and under wine alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trovella::shell {

// Custom schemes, and so the page's origin, came with runtime 110. A version
// reads "major.minor.build.patch", maybe followed by a channel
// (" beta"); anything older or unreadable counts as no runtime.
inline constexpr int kMinRuntimeMajor = 110;
[[nodiscard]] bool runtime_can_show_page(std::string_view version);

// Whether an entry of the web view's context menu stays (by its unlocalized
// name): editing entries only (cut, copy, paste, select all, undo, spelling,
// emoji), nothing that reloads, navigates, saves, prints or inspects, as on
// Linux.
[[nodiscard]] bool is_editing_menu_entry(std::string_view name);

// The web view's data folder: per user and the same every run, so that the
// page's local storage (its language) survives a restart. The runtime adds
// "EBWebView" below it.
[[nodiscard]] std::wstring user_data_folder(std::wstring_view local_app_data,
                                            std::string_view app_id);

// Creating the environment or the controller fails with ERROR_BUSY or
// ERROR_INVALID_STATE while the browser process of a run just ended (a
// restart at once) or of another instance still holds the data folder: such
// a failure, as the Win32 code or as HRESULT_FROM_WIN32 of it, is tried
// again, up to kCreationAttempts attempts in all, after a growing wait.
inline constexpr int kCreationAttempts = 5;
[[nodiscard]] bool busy_at_creation(std::int32_t result);
// The wait after failed attempt `attempt` (from 1): 200, 400, 800, 1600 ms.
[[nodiscard]] unsigned creation_retry_delay_ms(int attempt);

}  // namespace trovella::shell
