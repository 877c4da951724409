/*
 * Shows the messages for a missing WebView2 runtime or loader, and the folder picker. Each
 * function blocks until its dialog is closed. The runtime message prefers a task dialog with a
 * clickable link and falls back to a plain message box, both filled from one template. The
 * functions share no changing state, but the picker uses COM, which must already be initialised on
 * the calling thread.
 */
#include "shell/dialogs_win.h"

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <string_view>

#include "engine/platform/fs.h"
#include "shell/com_win.h"

namespace trovella::shell::win {

namespace {

// The missing runtime's message, its link where {link} stands: once with the
// task dialog's markup, once plain for the message box.
constexpr std::wstring_view kMissingRuntime =
    L"The Microsoft Edge WebView2 Runtime was not found. Trovella needs it to show its window.\n\n"
    L"Install it from {link}, then start Trovella again.\n\n"
    L"A WebView2 Runtime installed under another user account is not available to this one.";

std::wstring missing_runtime_text(bool markup) {
  const std::wstring url(kRuntimeDownload);
  const std::wstring link = markup ? L"<a href=\"" + url + L"\">" + url + L"</a>" : url;
  std::wstring text(kMissingRuntime);
  const std::wstring_view mark = L"{link}";
  // The template must keep its {link} mark: without it find returns npos and replace throws.
  text.replace(text.find(mark), mark.size(), link);
  return text;
}

HRESULT CALLBACK on_task_dialog(HWND, UINT message, WPARAM, LPARAM lparam, LONG_PTR) {
  // For this notification lparam points to the href text of the clicked link.
  if (message == TDN_HYPERLINK_CLICKED) {
    // Only the link we put there: the text is ours, but take no chances.
    if (std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == kRuntimeDownload) {
      ShellExecuteW(nullptr, L"open", kRuntimeDownload, nullptr, nullptr, SW_SHOWNORMAL);
    }
  }
  // This also answers button clicks, where S_OK lets the dialog close and S_FALSE would keep it
  // open.
  return S_OK;
}

// Either argument may be empty, and its part is then left out; the full stop is added after the
// optional folder, so the sentence ends properly both ways.
std::wstring missing_loader_text(std::wstring_view folder, std::wstring_view reason) {
  std::wstring text =
      L"Trovella cannot show its window: WebView2Loader.dll was not found next to "
      L"trovella.exe";
  if (!folder.empty()) text += L", in\n" + std::wstring(folder);
  text += L".\n\n";
  if (!reason.empty()) text += L"(" + std::wstring(reason) + L")\n\n";
  text +=
      L"The file comes with Trovella and must stay in the same folder as trovella.exe. Install "
      L"Trovella again, or copy both files together; started from inside a ZIP archive, extract "
      L"the whole archive first.";
  return text;
}

}  // namespace

void show_missing_runtime_dialog() {
  // TaskDialogIndirect is in Common Controls 6 only, which the manifest asks
  // for; looked up at run time so that the program starts without it too.
  using TaskDialogFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
  HMODULE comctl = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Stays null when the library or the export is missing, which leads to the message box below.
  auto task_dialog = comctl != nullptr ? reinterpret_cast<TaskDialogFn>(reinterpret_cast<void*>(
                                             GetProcAddress(comctl, "TaskDialogIndirect")))
                                       : nullptr;
  if (task_dialog != nullptr) {
    TASKDIALOGCONFIG config{};
    // The call fails unless cbSize holds the structure's size.
    config.cbSize = sizeof(config);
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    // Kept in a named variable because config stores only the pointer, which must stay valid until
    // the dialog returns.
    const std::wstring content = missing_runtime_text(true);
    config.pszContent = content.c_str();
    config.pfCallback = &on_task_dialog;
    // Success means the user has seen and closed the dialog; on failure control falls through to
    // the message box, so the message is still shown.
    if (SUCCEEDED(task_dialog(&config, nullptr, nullptr, nullptr))) return;
  }
  MessageBoxW(nullptr, missing_runtime_text(false).c_str(), L"Error", MB_ICONERROR | MB_OK);
}

void show_missing_loader_dialog(std::wstring_view folder, std::wstring_view reason) {
  MessageBoxW(nullptr, missing_loader_text(folder, reason).c_str(), L"Error", MB_ICONERROR | MB_OK);
}

// A cancelled dialog and a failed COM call both give nullopt, so the caller cannot tell them
// apart.
std::optional<std::string> pick_folder(HWND owner, const std::string& title) {
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put())))) {
    return std::nullopt;
  }
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Added to the options read above, so the dialog's defaults are kept. FOS_FORCEFILESYSTEM limits
  // the choice to items with a file system path, which SIGDN_FILESYSPATH below relies on.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  if (!title.empty()) dialog->SetTitle(trovella::platform::to_native(title).c_str());
  // The user's profile, as the GTK picker starts at home.
  ComPtr<IShellItem> profile;
  // Failure is tolerated here: the dialog then opens in a folder of its own choosing.
  if (SUCCEEDED(SHGetKnownFolderItem(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, IID_IShellItem,
                                     reinterpret_cast<void**>(profile.put())))) {
    // SetFolder applies at every opening, whereas SetDefaultFolder would give way to the folder
    // used last.
    dialog->SetFolder(profile.get());
  }
  if (FAILED(dialog->Show(owner))) return std::nullopt;  // cancelled, or no dialog
  ComPtr<IShellItem> chosen;
  // A result can be had only after Show has succeeded, so this must follow it.
  if (FAILED(dialog->GetResult(chosen.put()))) return std::nullopt;
  CoString path;
  if (FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, path.put())) || path.get() == nullptr) {
    return std::nullopt;
  }
  return trovella::platform::to_text_lossy(path.view());
}

}  // namespace trovella::shell::win
