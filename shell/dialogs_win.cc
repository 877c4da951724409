#include "shell/dialogs_win.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

#include "shell/com_win.h"

namespace trovella::shell::win {

namespace {

constexpr wchar_t kMissingRuntime[] =
    L"The Microsoft Edge WebView2 Runtime was not found. Trovella needs it to show its window.\n\n"
    L"Install it from <a href=\"https://developer.microsoft.com/microsoft-edge/webview2/\">"
    L"https://developer.microsoft.com/microsoft-edge/webview2/</a>, then start Trovella again.\n\n"
    L"A WebView2 Runtime installed under another user account is not available to this one.";

// The same text without the link's markup, for the plain message box.
constexpr wchar_t kMissingRuntimePlain[] =
    L"The Microsoft Edge WebView2 Runtime was not found. Trovella needs it to show its window.\n\n"
    L"Install it from https://developer.microsoft.com/microsoft-edge/webview2/, then start "
    L"Trovella again.\n\n"
    L"A WebView2 Runtime installed under another user account is not available to this one.";

HRESULT CALLBACK on_task_dialog(HWND, UINT message, WPARAM, LPARAM lparam, LONG_PTR) {
  if (message == TDN_HYPERLINK_CLICKED) {
    // Only the link we put there: the text is ours, but take no chances.
    if (std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == kRuntimeDownload) {
      ShellExecuteW(nullptr, L"open", kRuntimeDownload, nullptr, nullptr, SW_SHOWNORMAL);
    }
  }
  return S_OK;
}

}  // namespace

void show_missing_runtime_dialog() {
  // TaskDialogIndirect is in Common Controls 6 only, which the manifest asks
  // for; looked up at run time so that the program starts without it too.
  using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  HMODULE comctl = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto task_dialog = comctl != nullptr ? reinterpret_cast<TaskDialogFn>(reinterpret_cast<void*>(
                                             GetProcAddress(comctl, "TaskDialogIndirect")))
                                       : nullptr;
  if (task_dialog != nullptr) {
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof(config);
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = kMissingRuntime;
    config.pfCallback = &on_task_dialog;
    if (SUCCEEDED(task_dialog(&config, nullptr, nullptr, nullptr))) return;
  }
  MessageBoxW(nullptr, kMissingRuntimePlain, L"Error", MB_ICONERROR | MB_OK);
}

std::optional<std::string> pick_folder(HWND owner, const std::string& title) {
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put())))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  if (!title.empty()) dialog->SetTitle(wide(title).c_str());
  // The user's profile, as the GTK picker starts at home.
  ComPtr<IShellItem> profile;
  if (SUCCEEDED(SHGetKnownFolderItem(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, IID_IShellItem,
                                     reinterpret_cast<void**>(profile.put())))) {
    dialog->SetFolder(profile.get());
  }
  if (FAILED(dialog->Show(owner))) return std::nullopt;  // cancelled, or no dialog
  ComPtr<IShellItem> chosen;
  if (FAILED(dialog->GetResult(chosen.put()))) return std::nullopt;
  CoString path;
  if (FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, path.put())) || path.get() == nullptr) {
    return std::nullopt;
  }
  return utf8(path.view());
}

}  // namespace trovella::shell::win
