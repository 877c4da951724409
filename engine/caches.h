// The tools' own caches: the catalogue of where each tool keeps its
// downloads and build results on each system, the folders found from it for
// the user running the program, and their figures (tool_caches).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/emitter.h"
#include "engine/platform/user.h"

namespace trovella::engine {

// What a default location is written relative to.
enum class CacheBase : std::uint8_t {
  kNone,          // the cache has no default location on this system
  kHome,          // the home folder ($HOME; %USERPROFILE% on Windows)
  kXdgCache,      // $XDG_CACHE_HOME, else ~/.cache
  kXdgData,       // $XDG_DATA_HOME, else ~/.local/share
  kXdgDataSet,    // $XDG_DATA_HOME, only when it is set
  kLocalAppData,  // %LOCALAPPDATA%, else %USERPROFILE%\AppData\Local
};

struct CachePlace {
  CacheBase base = CacheBase::kNone;
  std::string_view rel;  // below the base, '/'-separated
};

// A variable that moves the cache: the cache is then `rel` below its value
// (the value itself when `rel` is empty), and looked for only there.
struct CacheVariable {
  std::string_view name;
  std::string_view rel;
  bool path_list = false;  // a list of folders (GOPATH): its first one counts
};

// One line of the catalogue: one folder a tool fills and fills again.
struct CacheLine {
  std::string_view tool;  // as a person knows it: "Gradle"
  std::string_view name;  // the cache as a person knows it: "Gradle caches"
  std::string_view cost;  // "download" (fetched again) or "rebuild" (made again)
  // Default locations, each looked for; empty places end the list.
  std::array<CachePlace, 2> linux_places;
  std::array<CachePlace, 2> windows_places;
  std::array<CachePlace, 2> macos_places;
  // In order: the first one set decides where the cache is.
  std::array<CacheVariable, 3> variables;
  // A lock file the tool holds open while it works, relative to the cache
  // ("../../.package-cache"); "" when none lies outside the cache.
  std::string_view lock;
};

[[nodiscard]] std::span<const CacheLine> tool_cache_catalogue();

// The environment as the catalogue reads it: a variable's value, nullopt
// when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

struct CacheLocation {
  const CacheLine* line = nullptr;
  std::string path;  // absolute, as the environment gives it (links not resolved)
};

// Where each line's cache is looked for on `os`: the first of its variables
// set to a non-empty value decides alone (a relative value names no folder
// this program could tell, so the line is then not looked for at all);
// otherwise its default locations, on the home folder and the base
// folders the environment gives (an XDG variable that is relative counts as
// unset, as the XDG rules say). Without a home folder only what variables
// name absolutely is looked for.
[[nodiscard]] std::vector<CacheLocation> cache_locations(platform::HostOs os, const EnvLookup& env);

// One cache found and measured.
struct ToolCache {
  std::string tool;
  std::string name;
  std::string path;  // the real folder (a link at the location followed once)
  std::uint64_t bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::int64_t newest = 0;
  std::string cost;
  std::string in_use;   // "gradle daemon (pid 4242)", or ""
  std::string root;     // the folder it lies in: its cleanup's root
  std::string root_id;  // that folder's identity when measured
};

struct ToolCachesReport {
  std::vector<ToolCache> caches;  // largest first
  std::uint64_t total_bytes = 0;
};

// The process's part in `tool`'s work: "gradle daemon" for a Gradle daemon,
// "cargo" for cargo; nullopt when it is none of the tool's.
[[nodiscard]] std::optional<std::string> tool_process_label(std::string_view tool,
                                                            const platform::UserProcess& process);

// Who holds the cache at `path` (with its lock file `lock`, "" for none):
// the first process that holds a file below it open, works in it or runs a
// program from it, else the first process of its tool; "NAME (pid N)", or "".
[[nodiscard]] std::string cache_in_use(std::string_view tool, std::string_view path,
                                       std::string_view lock,
                                       const std::vector<platform::UserProcess>& processes);

// Every cache of the catalogue that exists for the user running the
// program, each measured as a scan measures a found folder (one walk each,
// all at once on the scan's pool, "size" progress events), largest first.
// A location that is a link is followed to its real folder, which is what
// is reported; below it nothing is followed. A location that is no folder,
// cannot be opened, is a mount point, or changes while measured is left
// out; so is one that is the home folder or holds it, or lies inside
// another cache (counted once, in the outer one).
[[nodiscard]] ToolCachesReport run_tool_caches(EmitterPtr emitter);

[[nodiscard]] std::string to_json(const ToolCachesReport& report);

}  // namespace trovella::engine
