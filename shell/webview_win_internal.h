// What the files of the WebView2 backend share among themselves and no one
// else needs: webview_win_com.cc (the COM objects the runtime is handed),
// webview_win_loader.cc (WebView2Loader.dll, the runtime check and the
// failure texts), webview_win_dpi.cc (DPI awareness and sizes) and
// webview_win.cc (the window). Windows only.
#pragma once

#include <windows.h>
// clang-format off
#include <WebView2.h>
// clang-format on

#include <string>

#include "shell/com_win.h"

namespace trovella::shell::win {

// webview_win_com.cc

// The environment's options: defaults everywhere but the page's scheme.
[[nodiscard]] ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options();

// Keeps the editing entries of the default context menu, and the separators
// between them.
void trim_context_menu(ICoreWebView2ContextMenuRequestedEventArgs* args);

// webview_win_loader.cc

// "HRESULT 0x...", for the user to quote.
[[nodiscard]] std::string hresult_text(HRESULT result);

// The system's text for an error code, with the code.
[[nodiscard]] std::string system_message(DWORD code);

// The box that says the window cannot be shown, and why.
void show_failure(HRESULT result, const std::string& why);

// webview_win_dpi.cc

// Sharp on every monitor: the web view follows the window's DPI.
void become_dpi_aware();

// The outer size of a window whose inner size is `width` x `height` logical
// pixels, at `dpi`.
[[nodiscard]] SIZE window_size(int width, int height, UINT dpi);

}  // namespace trovella::shell::win
