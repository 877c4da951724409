// POSIX errors: errno values, their kinds and their text.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "engine/platform/error_codes.h"

namespace trovella::platform {

namespace {

// EACCES and EPERM share kDenied, EMFILE and ENFILE share kExhausted: native() maps both codes to
// the kind, but of() gives the upper row's, EACCES or EMFILE. Swapping such rows changes what of()
// returns.
constexpr ErrorCodeRow kCodes[] = {
    {ENOENT, ErrorKind::kNotFound},  {ENOTDIR, ErrorKind::kNotDirectory},
    {ELOOP, ErrorKind::kLink},       {EXDEV, ErrorKind::kMountPoint},
    {ESTALE, ErrorKind::kChanged},   {EBUSY, ErrorKind::kBusy},
    {ETXTBSY, ErrorKind::kInUse},    {EACCES, ErrorKind::kDenied},
    {EPERM, ErrorKind::kDenied},     {EMFILE, ErrorKind::kExhausted},
    {ENFILE, ErrorKind::kExhausted},
};

}  // namespace

std::span<const ErrorCodeRow> error_code_table() {
  return kCodes;
}

ErrorCode other_error_code() {
  return EIO;
}

std::string Error::text() const {
  // kUncheckedCode is no errno value, so strerror_r would have no message for it.
  if (kind_ == ErrorKind::kUnchecked) {
    return "cannot tell mount points apart here (statx, name_to_handle_at and /proc are all "
           "unavailable), so nothing is entered or removed";
  }
  return error_text(code_);
}

std::string error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, possibly not in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text = msg ? msg : "Unknown error";
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  // On Linux, ENOENT is 2 and gives "No such file or directory (os error 2)".
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace trovella::platform
