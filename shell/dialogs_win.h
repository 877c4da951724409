// The Windows backend's own dialogs: the folder picker and the dialog for a
// missing WebView2 runtime. Windows only; UI thread.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace trovella::shell::win {

// The system's folder picker (IFileOpenDialog), owned by `owner` (may be
// null), titled `title`, starting in the user's profile folder. The chosen
// folder as UTF-8, or nullopt when the user cancels or no dialog can be shown.
// Runs a modal loop of its own: never call it inside a WebView2 event
// handler, whose caller would wait for it.
[[nodiscard]] std::optional<std::string> pick_folder(HWND owner, const std::string& title);

// Where the WebView2 runtime is downloaded.
inline constexpr wchar_t kRuntimeDownload[] =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";

// Tells the user that the WebView2 runtime was not found: title "Error", the
// error icon, the download link (clickable), that an installation under
// another user account is not available to this one, one OK button. Returns
// when the user closes it.
void show_missing_runtime_dialog();

}  // namespace trovella::shell::win
