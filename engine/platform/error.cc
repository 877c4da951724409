/*
 * Builds an Error from a code or a kind by scanning the port's table in order, after answering
 * success and kUnchecked, which have no row there.
 */
#include "engine/platform/error_codes.h"

namespace trovella::platform {

Error Error::native(ErrorCode code) {
  if (code == 0) return {};
  if (code == kUncheckedCode) return {ErrorKind::kUnchecked, code};
  for (const ErrorCodeRow& row : error_code_table()) {
    if (row.code == code) return {row.kind, code};
  }
  return {ErrorKind::kOther, code};
}

Error Error::of(ErrorKind kind) {
  if (kind == ErrorKind::kNone) return {};
  if (kind == ErrorKind::kUnchecked) return {kind, kUncheckedCode};
  for (const ErrorCodeRow& row : error_code_table()) {
    if (row.kind == kind) return {kind, row.code};
  }
  // kOther has no row in either table.
  return {ErrorKind::kOther, other_error_code()};
}

}  // namespace trovella::platform
