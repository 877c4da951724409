// What vouches that a found folder can be rebuilt: a project file beside it
// of a tool that makes folders of that name, or a cache directory tag inside
// it. The table of tools is in markers.cc, a line per tool.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/fs.h"

namespace trovella::engine {

// The marker of a folder whose cache directory tag vouches for it.
inline constexpr char kCacheTag[] = "CACHEDIR.TAG";

// An entry of this name inside a found folder, or in any folder from the
// scan's root down to it, keeps it (CleanableDir::kept): whatever it is (a
// file, a link, a FIFO, a folder), its presence is the sign; it is never
// opened.
inline constexpr char kKeepMark[] = ".trovella-keep";

// The project files among the entries of one directory, noted while
// discovery lists it (names it has in hand anyway), for the folders found in
// that directory to ask about. Names are compared exactly, as the tools
// write them.
class ProjectFiles final {
 public:
  // Notes one regular file of the directory. A comparison or two for most
  // names: it runs for every file discovery lists.
  void note(platform::PathView name);
  // The file noted here that vouches for a subdirectory named `folder`, as
  // text: the first file present of the first tool in the table that makes
  // such folders (for a Python source, the first by name). "" when none
  // does, or when no tool makes folders of that name.
  [[nodiscard]] std::string beside(platform::PathView folder) const;

 private:
  std::uint64_t seen_ = 0;       // a bit per file name of the table
  platform::PathString source_;  // the first Python source by name, if any
};

// True when `dir` holds a cache directory tag: a regular file named
// CACHEDIR.TAG whose first 43 bytes are the signature of the Cache Directory
// Tagging standard. The file is read through read_small_file (no link
// followed, never blocking); one longer than 4 KiB, or any other first line,
// does not vouch.
[[nodiscard]] bool has_cache_tag(const platform::Dir& dir);

// The built-in folder names, in the order the program lists them: each one
// a name that some tool of the table makes, and the table makes no other
// (checked where the table is, when it is compiled).
[[nodiscard]] std::span<const std::string_view> built_in_names();

}  // namespace trovella::engine
