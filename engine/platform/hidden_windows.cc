// Which directories hold what the user did not make, on Windows: the hidden
// attribute, dot names (tools from the POSIX world keep theirs there too),
// and the folders the system installs programs into.
#include <windows.h>

#include <array>

#include "engine/platform/fs.h"

namespace trovella::platform {

bool is_hidden_dir(const Entry& entry) {
  if (entry.hidden_attribute) return true;
  if (!entry.name.empty() && entry.name.front() == L'.') return true;
  static constexpr std::array<std::wstring_view, 3> kProgramFolders = {
      L"Program Files", L"Program Files (x86)", L"Windows"};
  for (std::wstring_view folder : kProgramFolders) {
    // Names on Windows compare without case.
    if (CompareStringOrdinal(entry.name.data(), static_cast<int>(entry.name.size()), folder.data(),
                             static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

}  // namespace trovella::platform
