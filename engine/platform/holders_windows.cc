// Which programs hold a file, on Windows: asked of the Restart Manager,
// the service installers use for the same question. A cleanup never asks
// before removing (Windows refuses to remove what is in use, so nothing is
// removed unseen); a removal that stopped at a file in use asks about that
// file.
#include <windows.h>
// After windows.h, which it needs.
#include <restartmanager.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "engine/platform/holders.h"
#include "engine/platform/holders_windows_internal.h"

namespace trovella::platform {

namespace {

constexpr RestartManagerCalls kSystem{RmStartSession, RmRegisterResources, RmGetList, RmEndSession};
std::atomic<const RestartManagerCalls*> g_calls{&kSystem};

// The form the Restart Manager is documented with: a drive or share path,
// "\\?\" kept only where the path is too long without it.
PathString plain_form(const PathString& path) {
  if (path.size() >= MAX_PATH) return path;
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

// The program's file name when the process is still the one the Restart
// Manager saw (same start time), else the name it gave.
std::string program_name(const RM_PROCESS_INFO& info) {
  std::string fallback = to_text_lossy(info.strAppName);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.Process.dwProcessId);
  if (h == nullptr) return fallback;
  FILETIME created{}, exited{}, kernel{}, user{};
  wchar_t image[MAX_PATH * 4];
  DWORD size = static_cast<DWORD>(std::size(image));
  const bool same = GetProcessTimes(h, &created, &exited, &kernel, &user) &&
                    CompareFileTime(&created, &info.Process.ProcessStartTime) == 0;
  const bool named = same && QueryFullProcessImageNameW(h, 0, image, &size);
  CloseHandle(h);
  if (!named) return fallback;
  PathView full(image, size);
  const std::size_t slash = full.find_last_of(L"\\/");
  return to_text_lossy(slash == PathView::npos ? full : full.substr(slash + 1));
}

}  // namespace

const RestartManagerCalls* set_restart_manager(const RestartManagerCalls* calls) {
  return g_calls.exchange(calls ? calls : &kSystem);
}

std::optional<ProcessSnapshot> ProcessSnapshot::take() {
  return std::nullopt;
}

std::vector<Process> ProcessSnapshot::inside(const PathString& /*path*/) const {
  return {};
}

std::vector<Process> programs_holding(const PathString& path) {
  const RestartManagerCalls& rm = *g_calls.load();
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (rm.start_session(&session, 0, key) != ERROR_SUCCESS) return {};
  const PathString file = plain_form(path);
  LPCWSTR names[] = {file.c_str()};
  std::vector<RM_PROCESS_INFO> infos;
  UINT count = 0;
  if (rm.register_resources(session, 1, names, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    // The list may grow between asking its length and reading it.
    for (int attempt = 0; attempt < 4; ++attempt) {
      UINT needed = 0;
      count = static_cast<UINT>(infos.size());
      DWORD reasons = 0;
      const DWORD e =
          rm.get_list(session, &needed, &count, infos.empty() ? nullptr : infos.data(), &reasons);
      if (e == ERROR_SUCCESS) break;
      count = 0;
      if (e != ERROR_MORE_DATA) break;
      infos.resize(needed + 2);
    }
  }
  rm.end_session(session);
  std::vector<Process> out;
  for (UINT i = 0; i < count && i < infos.size(); ++i) {
    Process p{program_name(infos[i]), infos[i].Process.dwProcessId};
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace trovella::platform
