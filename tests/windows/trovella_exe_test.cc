// trovella.exe itself and its dialogs under wine with a display (a prefix
// of its own, started under Xvfb): its resources, the dialog it shows without
// a usable WebView2 runtime and its exit status, and the folder picker. Runs
// in the folder that holds trovella.exe; the fake loader is beside this test.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/fs.h"
#include "resources.h"
#include "shell/com_win.h"
#include "shell/dialogs_win.h"

namespace trovella::shell::win {
namespace {

namespace fs = std::filesystem;

// The folder of the running test program, where the fake loaders lie. Bare names such as
// "trovella.exe" resolve against the current folder instead, and the two may differ.
fs::path own_folder() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

// Emptied on each call, so a loader left by an earlier run cannot change what a test sees. Two
// callers must not share a name while both folders are needed: the second call deletes the first
// one's files.
fs::path temp_folder(const std::wstring& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  fs::path folder = fs::path(temp) / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// The zeroed buffer makes a failed call give an empty name, which matches no class compared here.
std::wstring class_of(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

std::wstring text_of(HWND hwnd) {
  // One place more than the reported length, for the terminator. The length may also be an
  // overestimate, so the string is then cut to the count really copied: for "OK", 3 places are
  // made and 2 kept.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Descendants at every depth, not just direct children, so controls nested inside a dialog's panes
// are found too. The vector travels through the LPARAM because a Windows callback cannot be a
// capturing lambda.
std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM found) {
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// A visible dialog (#32770) of process `pid` titled `title`, waited for.
HWND wait_for_dialog(DWORD pid, const std::wstring& title, HANDLE process = nullptr) {
  // Carries the criteria into the window callback and the match back out.
  struct Search {
    DWORD pid;
    std::wstring title;
    HWND found = nullptr;
  } search{pid, title};
  // A steady clock, so adjusting the system time neither shortens nor stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    EnumWindows(
        [](HWND hwnd, LPARAM data) {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD owner = 0;
          GetWindowThreadProcessId(hwnd, &owner);
          // The title is read last, only for visible dialogs of the right process.
          if (owner == s->pid && IsWindowVisible(hwnd) && class_of(hwnd) == L"#32770" &&
              text_of(hwnd) == s->title) {
            s->found = hwnd;
            // Stops the enumeration. EnumWindows then returns FALSE as it would on failure, so the
            // result is judged by `found` instead.
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    // A zero timeout only polls. A process that has ended can show no dialog, so this saves
    // waiting out the rest of the 60 seconds.
    if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return nullptr;
    Sleep(50);
  }
  return nullptr;
}

// Labels are compared without their mnemonic marks: "&OK" matches "OK". Pass `text` without
// ampersands.
HWND child_button(HWND dialog, const std::wstring& text) {
  for (HWND child : children(dialog)) {
    std::wstring label = text_of(child);
    std::erase(label, L'&');
    if (class_of(child) == L"Button" && label == text) return child;
  }
  return nullptr;
}

// Starts `exe` in `current_folder`, waits for its "Error" dialog, has
// `check` read the dialog's text, presses OK, and expects status 1.
void expect_error_dialog(const fs::path& exe, const fs::path& current_folder,
                         const std::function<void(const std::wstring& text)>& check) {
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // Quoted because the test folders have spaces in their names, and held in a mutable string
  // because CreateProcessW may write to its command line.
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  ASSERT_TRUE(CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             current_folder.c_str(), &startup, &process))
      << GetLastError();
  HWND dialog = wait_for_dialog(process.dwProcessId, L"Error", process.hProcess);
  // Either the wait ran out or the program ended first. The reported status tells which: 259
  // (STILL_ACTIVE) means it was still running.
  if (dialog == nullptr) {
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    TerminateProcess(process.hProcess, 9);
    FAIL() << "no dialog titled Error; the program's status: " << status;
  }
  std::wstring text;
  // A SysLink's window text keeps its markup, which lets `check` look for the link's target as
  // well as its words.
  for (HWND child : children(dialog)) {
    if (class_of(child) == L"SysLink" || class_of(child) == L"Static") text += text_of(child);
  }
  check(text);
  HWND ok = child_button(dialog, L"OK");
  ASSERT_NE(ok, nullptr);
  // The program waits in its dialog: it has not ended, and shows no window of its own.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Searches the top-level windows of all processes, so another open window of this class fails
  // the test too.
  EXPECT_EQ(FindWindowW(L"com.trovella.app", nullptr), nullptr);
  SendMessageW(ok, BM_CLICK, 0, 0);
  // The exit status is final only once the process has ended, so the wait comes before reading it.
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  EXPECT_EQ(status, 1u);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

void expect_missing_runtime_dialog(const fs::path& exe, const fs::path& current_folder) {
  expect_error_dialog(exe, current_folder, [](const std::wstring& text) {
    EXPECT_NE(text.find(L"WebView2 Runtime was not found"), std::wstring::npos);
    EXPECT_NE(text.find(L"<a href=\"https://developer.microsoft.com/microsoft-edge/webview2/\">"),
              std::wstring::npos);
    EXPECT_NE(text.find(L"another user account is not available to this one"), std::wstring::npos);
  });
}

// The loader is present here, so the missing runtime is what the dialog must report. This needs an
// environment with no WebView2 runtime installed.
TEST(TrovellaExe, WithoutARuntimeTheErrorDialogThenStatus1) {
  const fs::path folder = temp_folder(L"trovella no runtime");
  fs::copy_file("trovella.exe", folder / "trovella.exe");
  fs::copy_file("WebView2Loader.dll", folder / "WebView2Loader.dll");
  expect_missing_runtime_dialog(folder / "trovella.exe", folder);
}

TEST(TrovellaExe, WithoutTheLoaderADialogNamingItAndItsFolder) {
  const fs::path folder = temp_folder(L"trovella no loader");
  fs::copy_file("trovella.exe", folder / "trovella.exe");
  // Not from the current folder either: started in one that holds a loader
  // for a current runtime, which would end in another dialog.
  const fs::path current = temp_folder(L"trovella current folder");
  // Renamed to the real loader's name, so a search of the current folder would find it.
  fs::copy_file(own_folder() / "fake_loader_current.dll", current / "WebView2Loader.dll");
  expect_error_dialog(folder / "trovella.exe", current, [&](const std::wstring& text) {
    EXPECT_NE(text.find(L"WebView2Loader.dll was not found next to trovella.exe, in\n" +
                        folder.wstring() + L"."),
              std::wstring::npos)
        << trovella::platform::to_text_lossy(text);
    EXPECT_NE(text.find(L"must stay in the same folder as trovella.exe"), std::wstring::npos);
    // Not the runtime's message: installing the runtime would not help.
    EXPECT_EQ(text.find(L"WebView2 Runtime"), std::wstring::npos);
  });
}

// The fake goes in the program's own folder under the real name, so it is loaded, and its old
// version must lead to the same dialog as no runtime at all.
TEST(TrovellaExe, ARuntimeOlderThan110IsNoRuntime) {
  const fs::path folder = temp_folder(L"trovella old runtime");
  fs::copy_file("trovella.exe", folder / "trovella.exe");
  fs::copy_file(own_folder() / "fake_loader_old.dll", folder / "WebView2Loader.dll");
  expect_missing_runtime_dialog(folder / "trovella.exe", folder);
}

TEST(TrovellaExe, VersionBlockIconGroupAndManifest) {
  using testing::version_string;
  const std::vector<char> block = testing::version_block(L"trovella.exe");
  ASSERT_FALSE(block.empty()) << "error " << GetLastError();
  EXPECT_EQ(version_string(block, L"CompanyName"), L"trovella");
  EXPECT_EQ(version_string(block, L"ProductName"), L"Trovella");
  // The empty wide literal joins with the macro's literal and makes the whole string wide.
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"" TROVELLA_VERSION);
  EXPECT_EQ(version_string(block, L"FileVersion"), L"" TROVELLA_VERSION);
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Trovella");

  const testing::IconAndManifest res = testing::icon_and_manifest(L"trovella.exe");
  EXPECT_EQ(res.icons, 6);
  ASSERT_FALSE(res.manifest.empty());
  // A plain text search of the manifest, so attribute order and spacing must match exactly.
  EXPECT_NE(res.manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
            std::string::npos);
  EXPECT_NE(res.manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
  EXPECT_NE(res.manifest.find(">true</longPathAware>"), std::string::npos);
}

// The folder picker, driven like a user: type a folder and press the button,
// or cancel.
std::optional<std::string> pick_with(const std::function<void(HWND dialog)>& act) {
  const std::wstring title = L"Choose a folder — 选择文件夹";
  // pick_folder blocks this thread while its dialog is open, so a second thread, started first,
  // plays the user.
  std::thread user([&] {
    HWND dialog = wait_for_dialog(GetCurrentProcessId(), title);
    if (dialog != nullptr) act(dialog);
  });
  auto picked = pick_folder(nullptr, trovella::platform::to_text_lossy(title));
  // Joined before returning because the thread uses `title` and `act` by reference.
  user.join();
  return picked;
}

TEST(FolderPicker, CancelGivesNothingAndATypedNonAsciiFolderComesBackExact) {
  // Done on the thread that calls pick_folder, since COM is initialized per thread and shell
  // dialogs need a single-threaded apartment.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  bool seen = false;
  EXPECT_EQ(pick_with([&](HWND dialog) {
              seen = true;
              HWND cancel = GetDlgItem(dialog, IDCANCEL);
              if (cancel == nullptr) cancel = child_button(dialog, L"Cancel");
              SendMessageW(cancel, BM_CLICK, 0, 0);
            }),
            std::nullopt);
  // An empty result alone could also mean that no dialog was ever found; this proves that one was
  // cancelled.
  EXPECT_TRUE(seen);

  const fs::path folder = temp_folder(L"zoë 代码 ünï") / L"☃ naïve";
  fs::create_directories(folder);
  const auto picked = pick_with([&](HWND dialog) {
    for (HWND child : children(dialog)) {
      if (class_of(child) == L"Edit" && IsWindowVisible(child)) {
        SendMessageW(child, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.c_str()));
        // Only the first visible edit field gets the path.
        break;
      }
    }
    HWND ok = GetDlgItem(dialog, IDOK);
    SendMessageW(ok, BM_CLICK, 0, 0);
  });
  ASSERT_TRUE(picked.has_value());
  // Both sides are compared in converted form, so a character lost between dialog and result shows
  // up as a difference.
  EXPECT_EQ(*picked, trovella::platform::to_text_lossy(folder.wstring()));
  CoUninitialize();
}

}  // namespace
}  // namespace trovella::shell::win
