// The desktop on Windows: the home folder is the user's profile folder, and
// an item is shown by Explorer with it selected in its folder
// (SHOpenFolderAndSelectItems). Explorer may take a while to answer, so that
// call runs on a thread of its own, in a single-threaded apartment as the
// shell's functions require; no path passes through a command line.
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/platform/fs.h"
#include "shell/com_win.h"
#include "shell/desktop.h"

namespace trovella::shell {

namespace {

std::optional<std::string> profile_folder() {
  win::CoString path;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, path.put())) &&
      !path.view().empty()) {
    return trovella::platform::to_text_lossy(path.view());
  }
  // What the profile folder is set to for programs that read the
  // environment, where the known folder cannot be had.
  const DWORD n = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (n <= 1) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(L"USERPROFILE", value.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  value.resize(got);
  return trovella::platform::to_text_lossy(value);
}

std::string hresult_text(HRESULT result) {
  char text[32];
  std::snprintf(text, sizeof(text), "HRESULT 0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// Asks Explorer to show `path` selected; nullopt once it was asked.
std::optional<std::string> show_in_explorer(const std::string& path) {
  const std::string failed = "no file manager could be asked to show " + path + ": ";
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(init)) return failed + "COM could not be initialised (" + hresult_text(init) + ")";
  // The shell's parser takes backslashes only; a scan may report either.
  std::wstring name = trovella::platform::to_native(path);
  std::replace(name.begin(), name.end(), L'/', L'\\');
  std::optional<std::string> error;
  PIDLIST_ABSOLUTE item = ILCreateFromPathW(name.c_str());
  if (item == nullptr) {
    error = failed + "Explorer does not know the item";
  } else {
    // With no children given, the item itself is selected in its folder.
    const HRESULT shown = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    if (FAILED(shown)) error = failed + "Explorer refused (" + hresult_text(shown) + ")";
    ILFree(item);
  }
  CoUninitialize();
  return error;
}

}  // namespace

Desktop platform_desktop() {
  Desktop desktop;
  desktop.home = profile_folder();
  desktop.reveal = [](std::string path, Revealed done) {
    try {
      std::thread([path, done] { done(show_in_explorer(path)); }).detach();
    } catch (const std::system_error& e) {
      done("no file manager could be asked to show " + path + ": " + e.what());
    }
  };
  return desktop;
}

}  // namespace trovella::shell
