// Windows errors: the system's codes, their kinds and their text.
#include <windows.h>

#include <string>

#include "engine/platform/error_codes.h"
#include "engine/platform/fs_windows_internal.h"

namespace trovella::platform {

namespace {

// Two kinds have two rows: of(kNotFound) gives ERROR_FILE_NOT_FOUND and of(kInUse) gives
// ERROR_SHARING_VIOLATION, since those rows come first.
constexpr ErrorCodeRow kCodes[] = {
    {ERROR_FILE_NOT_FOUND, ErrorKind::kNotFound},
    {ERROR_PATH_NOT_FOUND, ErrorKind::kNotFound},
    {ERROR_DIRECTORY, ErrorKind::kNotDirectory},
    {kLinkError, ErrorKind::kLink},
    {kMountError, ErrorKind::kMountPoint},
    {ERROR_FILE_INVALID, ErrorKind::kChanged},
    {ERROR_BUSY, ErrorKind::kBusy},
    {ERROR_SHARING_VIOLATION, ErrorKind::kInUse},
    {kCannotDeleteCode, ErrorKind::kInUse},
    {ERROR_ACCESS_DENIED, ErrorKind::kDenied},
    {ERROR_TOO_MANY_OPEN_FILES, ErrorKind::kExhausted},
};

}  // namespace

std::span<const ErrorCodeRow> error_code_table() {
  return kCodes;
}

ErrorCode other_error_code() {
  return ERROR_GEN_FAILURE;
}

std::string Error::text() const {
  // Never made here (a volume mount point is always seen), but said plainly.
  if (kind_ == ErrorKind::kUnchecked) return "cannot tell mount points apart here";
  // Tested by code, not by kind: a sharing violation is kInUse as well, but keeps the system's own
  // message.
  if (code_ == kCannotDeleteCode) {
    return "A program is running this file or has it mapped, so it cannot be deleted (NTSTATUS "
           "0xC0000121)";
  }
  return error_text(code_);
}

std::string error_text(ErrorCode code) {
  // As a DWORD, a code with the top bit set prints unsigned: -1 becomes 4294967295.
  const std::string n = std::to_string(static_cast<DWORD>(code));
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer in `buf`, hence the cast;
  // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  if (len == 0) {
    return "OS Error " + n + " (FormatMessageW() returned error " + std::to_string(GetLastError()) +
           ")";
  }
  // Copied first, because LocalFree ends the life of the system's buffer.
  PathString msg(buf, len);
  LocalFree(buf);
  while (!msg.empty() && (msg.back() == L' ' || msg.back() == L'\t' || msg.back() == L'\r' ||
                          msg.back() == L'\n')) {
    msg.pop_back();
  }
  std::string text = to_text_lossy(msg);
  // U+FFFD in the UTF-8 text means a broken sequence only if the UTF-16 message did not already
  // hold that character.
  if (text.find("\xEF\xBF\xBD") != std::string::npos &&
      msg.find(static_cast<wchar_t>(0xFFFD)) == PathString::npos) {
    return "OS Error " + n + " (FormatMessageW() returned invalid UTF-16)";
  }
  return text + " (os error " + n + ")";
}

}  // namespace trovella::platform
