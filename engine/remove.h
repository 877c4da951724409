// Deletion of directory trees chosen by the user.
#pragma once

#include <string>
#include <vector>

#include "engine/emitter.h"
#include "engine/records.h"

namespace trovella::engine {

// Measures (dir_size) and removes each path in order, one at a time, emitting
// one "delete-progress" event after each. Never fails as a whole: a path that
// cannot be removed becomes a DeleteFailure. Blocks the calling thread.
[[nodiscard]] DeleteReport run_delete(EmitterPtr emitter, std::vector<std::string> paths);

}  // namespace trovella::engine
