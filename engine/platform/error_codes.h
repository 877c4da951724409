// What both ports' errors are built from: each port's table of the system's
// codes and the kinds portable code tests, from which Error::native and
// Error::of are made once (error.cc). Internal to the ports.
#pragma once

#include <span>

#include "engine/platform/fs.h"

namespace trovella::platform {

struct ErrorCodeRow {
  ErrorCode code;
  ErrorKind kind;
};

// Error::of(kUnchecked)'s code: no system call gives it, on either system
// (errno values stay below 4096; on Windows, bit 29 marks a code of an
// application's own), so that native() can give the kind back.
inline constexpr ErrorCode kUncheckedCode = 0x20000001;

// The port's codes, each with its kind; the first row of a kind is the code
// Error::of gives it. A code in no row is ErrorKind::kOther.
[[nodiscard]] std::span<const ErrorCodeRow> error_code_table();

// The code Error::of(kOther) gives: the system's plain I/O failure.
[[nodiscard]] ErrorCode other_error_code();

}  // namespace trovella::platform
