// The Windows backend's own dialogs: the folder picker and the dialogs for a
// missing WebView2 runtime or loader. Windows only; UI thread.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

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

// Tells the user that WebView2Loader.dll, shipped beside trovella.exe, is
// not there (or cannot be loaded: `reason`, may be empty), naming the folder
// it must be in: title "Error", the error icon, one OK button. Returns when
// the user closes it. A missing runtime is another matter, with its own
// dialog.
void show_missing_loader_dialog(std::wstring_view folder, std::wstring_view reason);

}  // namespace trovella::shell::win
