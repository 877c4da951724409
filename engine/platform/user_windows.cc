// The user's environment and processes on Windows: the wide environment,
// and a Toolhelp snapshot of the processes, each kept only when its token
// names this user.
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <memory>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/platform/user.h"

namespace trovella::platform {

HostOs host_os() {
  return HostOs::kWindows;
}

std::optional<std::string> environment(std::string_view name) {
  const std::wstring wide = to_native(name);
  // Cleared first, so that an error left by an earlier call is not taken for this variable being
  // unset.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  // The first call counts the terminator, the second does not: "abc" gives n = 4, then got = 3. A
  // result of n or more means the value grew between the calls, and it is reported as empty.
  if (got == 0 || got >= n) return std::string();
  value.resize(got);
  return to_text_lossy(value);
}

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const {
    // Both failure values are let through, since OpenProcess fails with null and the snapshot with
    // INVALID_HANDLE_VALUE.
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  // Called without a buffer, this fails by design and only fills in the size needed.
  GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(raw, TokenUser, buf.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  // The SID pointer leads into `buf`, so the SID's own bytes are copied out; two results can then
  // be compared as plain vectors, without the pointer in front of them.
  const DWORD len = GetLengthSid(user->User.Sid);
  const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(bytes, bytes + len);
}

}  // namespace

std::vector<UserProcess> user_processes(bool /*with_files: the system does not tell them*/) {
  std::vector<UserProcess> out;
  const std::vector<unsigned char> me = token_user(GetCurrentProcess());
  // token_user also answers empty for a process it cannot read, so an empty `me` would match
  // exactly those processes.
  if (me.empty()) return out;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process || token_user(process.get()) != me) continue;
    UserProcess p;
    p.pid = entry.th32ProcessID;
    std::wstring name = entry.szExeFile;
    // "cargo.exe" becomes "cargo", in any case of letters; a name that is only ".exe" stays, so
    // the result is never emptied here.
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) {
      name.resize(name.size() - 4);
    }
    p.name = to_text_lossy(name);
    wchar_t path[MAX_PATH * 4];
    // In: the buffer's room in characters; out: the path's length without its terminator. On
    // failure `exe` stays empty and the process is still listed.
    DWORD len = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(process.get(), 0, path, &len)) {
      p.exe = to_text_lossy(std::wstring_view(path, len));
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace trovella::platform
