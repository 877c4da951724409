// Finding and loading WebView2Loader.dll, checking the runtime, and the
// backend's start: create_webview. Windows only.
#include <shlobj.h>

#include <cstdio>

#include "engine/platform/fs.h"
#include "shell/dialogs_win.h"
#include "shell/webview2_rules.h"
#include "shell/webview_win.h"
#include "shell/webview_win_internal.h"

namespace trovella::shell::win {

// The cast makes the signed HRESULT match %lX, and eight digits are printed: E_FAIL gives "HRESULT
// 0x80004005". That is 18 characters, well within the buffer.
std::string hresult_text(HRESULT result) {
  char text[32];
  std::snprintf(text, sizeof(text), "HRESULT 0x%08lX", static_cast<unsigned long>(result));
  return text;
}

std::string system_message(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to memory of its own, hence the address of
  // text behind a cast, and LocalFree below. IGNORE_INSERTS is needed because no arguments are
  // passed for placeholders such as %1.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // For a code the system has no text for, n is 0 and text stays null: the message is then empty
  // and the result is just the code in brackets.
  std::wstring message(text != nullptr ? text : L"", n);
  LocalFree(text);
  // System texts end in a line break, which would split the sentence from the code appended to it.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return trovella::platform::to_text_lossy(message) + " (os error " + std::to_string(code) + ")";
}

namespace {

// The folder of the running executable without a trailing slash, or empty when it cannot be told:
// C:\Apps\x.exe gives C:\Apps.
std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A path that was cut short returns the full buffer size, so only a smaller n proves that it
    // fitted. Otherwise the buffer doubles, from 260 to 520 and on, and the call is made again.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

void show_failure(HRESULT result, const std::string& why) {
  // The runtime went away (or broke) after the version check: the same
  // dialog as when it is missing.
  if (result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    show_missing_runtime_dialog();
    return;
  }
  MessageBoxW(nullptr,
              trovella::platform::to_native("Trovella cannot show its window: " + why).c_str(),
              L"Error", MB_ICONERROR | MB_OK);
}

// The library stays loaded once this succeeds: the functions returned hold raw addresses inside it
// and may be called for as long as the window lives.
engine::Result<WebView2Api> load_webview2_api() {
  using Out = engine::Result<WebView2Api>;
  // Never from the current folder or PATH: only the copy shipped beside the
  // program (and the system's own libraries it needs).
  HMODULE dll = LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) {
    return Out::failure("WebView2Loader.dll cannot be loaded from the program's folder: " +
                        system_message(GetLastError()));
  }
  using VersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);
  using CreateFn =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  auto version = reinterpret_cast<VersionFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "GetAvailableCoreWebView2BrowserVersionString")));
  auto create = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")));
  // Checked here because a null address wrapped in a lambda would look like a valid function and
  // crash only when called.
  if (version == nullptr || create == nullptr) {
    return Out::failure("WebView2Loader.dll lacks the functions this program calls");
  }
  // The null first argument in both calls selects the installed runtime over one in a given
  // folder, so the version that usable_runtime() checks belongs to the runtime the environment is
  // looked up from.
  return Out::success(WebView2Api{
      .browser_version = [version](LPWSTR* out) { return version(nullptr, out); },
      .create_environment =
          [create](PCWSTR folder, ICoreWebView2EnvironmentOptions* options,
                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
            return create(nullptr, folder, options, done);
          },
  });
}

engine::Result<std::string> usable_runtime(const WebView2Api& api) {
  using Out = engine::Result<std::string>;
  CoString version;
  const HRESULT result = api.browser_version(version.put());
  // A call that succeeds with no version counts as missing too. E_FAIL then stands in for the
  // result, so that the text does not quote a success code.
  if (FAILED(result) || version.view().empty()) {
    return Out::failure("no WebView2 runtime is installed for this user or this machine (" +
                        hresult_text(FAILED(result) ? result : E_FAIL) + ")");
  }
  const std::string text = trovella::platform::to_text_lossy(version.view());
  if (!runtime_can_show_page(text)) {
    return Out::failure("the WebView2 runtime " + text + " is older than " +
                        std::to_string(kMinRuntimeMajor));
  }
  return Out::success(text);
}

}  // namespace trovella::shell::win

namespace trovella::shell {

engine::Result<std::unique_ptr<WebView>> create_webview(const AppSettings& settings) {
  using Out = engine::Result<std::unique_ptr<WebView>>;
  using namespace win;
  // Comes first because awareness must be set before the process makes any window, and the failure
  // dialogs below are windows too.
  become_dpi_aware();
  // WebView2 lives in a single-threaded apartment: this thread's.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // S_FALSE, for a thread already in such an apartment, passes. A thread that joined the
  // multithreaded one fails here with RPC_E_CHANGED_MODE.
  if (FAILED(com)) {
    return Out::failure("cannot enter a single-threaded COM apartment (" + hresult_text(com) + ")");
  }
  engine::Result<WebView2Api> api = load_webview2_api();
  if (!api.ok()) {
    show_missing_loader_dialog(program_folder(), trovella::platform::to_native(api.error()));
    return Out::failure(api.error());
  }
  // Has to run before api is moved into the window below.
  const engine::Result<std::string> runtime = usable_runtime(api.value());
  if (!runtime.ok()) {
    show_missing_runtime_dialog();
    return Out::failure("the WebView2 runtime was not found: " + runtime.error());
  }

  wchar_t* local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
    // The shell requires this free even when the call failed; a null pointer is accepted.
    CoTaskMemFree(local);
    return Out::failure("the folder for the user's local application data is unknown");
  }
  // The result is a string of its own, so the shell's buffer can be freed right after.
  std::wstring folder = user_data_folder(local, settings.app_id);
  CoTaskMemFree(local);

  auto view = Win32WebView::create(settings, std::move(api.value()), std::move(folder));
  if (!view.ok()) {
    // A program of the GUI subsystem has no console to print to.
    show_failure(E_FAIL, view.error());
    return Out::failure(view.error());
  }
  return Out::success(std::move(view.value()));
}

}  // namespace trovella::shell
