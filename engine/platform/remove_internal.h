// What the portable resolution of a cleanup (resolve.cc) needs of each
// platform's removal file; not part of the seam itself.
#pragma once

#include "engine/platform/fs.h"

namespace trovella::platform {

// The platform's codes for what resolution refuses by itself, for their
// texts (a file-system root alone is Error::of(ErrorKind::kBusy)).
struct ResolveCodes {
  ErrorCode empty_path;  // the path is empty
  ErrorCode no_match;    // no entry of a parent is shown as the text asked for
  ErrorCode dots;        // the path ends in "." or ".."
  const char* nul_text;  // the text for a path holding a NUL byte
};
extern const ResolveCodes kResolveCodes;

// Removes the entry `base` of the open `parent` as remove_tree says, the
// path's resolution done.
[[nodiscard]] RemoveResult remove_resolved(Dir parent, const PathString& base);

}  // namespace trovella::platform
