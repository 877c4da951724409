// The Restart Manager calls that programs_holding() makes, as one table, so
// that the Windows tests can put a Restart Manager of their own behind it;
// not part of the seam itself.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <restartmanager.h>

namespace trovella::platform {

struct RestartManagerCalls {
  DWORD(WINAPI* start_session)(DWORD* session, DWORD flags, WCHAR key[]);
  DWORD(WINAPI* register_resources)
  (DWORD session, UINT files, LPCWSTR names[], UINT apps, RM_UNIQUE_PROCESS processes[],
   UINT services, LPCWSTR service_names[]);
  DWORD(WINAPI* get_list)
  (DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO apps[], LPDWORD reboot_reasons);
  DWORD(WINAPI* end_session)(DWORD session);
};

// Puts `calls` behind programs_holding() (nullptr: the system's); returns
// the table used before.
const RestartManagerCalls* set_restart_manager(const RestartManagerCalls* calls);

}  // namespace trovella::platform
