// Which directories hold what the user did not make, on POSIX: dot names.
#include "engine/platform/fs.h"

namespace trovella::platform {

bool is_hidden_dir(const Entry& entry) {
  return !entry.name.empty() && entry.name.front() == '.';
}

}  // namespace trovella::platform
