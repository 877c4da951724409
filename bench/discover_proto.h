// Prototypes of a cheaper discovery, for measuring only. Both give the found
// list in the same order, and the same "discover" events, as
// engine::discover_dirs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/emitter.h"
#include "engine/platform/fs.h"

namespace trovella::bench {

// The engine's walk with the listings of the directories it is about to
// enter read ahead by `helpers` threads. The walk itself stays sequential;
// only the opening and listing (the kernel's share of the time) runs in
// parallel.
void discover_prefetch(engine::EventEmitter& emitter, const platform::PathString& dir,
                       const std::vector<std::string>& names,
                       std::vector<platform::PathString>& found, std::uint64_t& visited,
                       unsigned helpers);

// The engine's walk on plain POSIX calls, with one system call less per
// directory: openat2 with RESOLVE_NO_XDEV refuses mount points (bind mounts
// included) itself, so the statx per opened directory that tells the engine
// its device and mount-root mark is not needed. Linux 5.6 or later.
void discover_openat2(engine::EventEmitter& emitter, const platform::PathString& dir,
                      const std::vector<std::string>& names,
                      std::vector<platform::PathString>& found, std::uint64_t& visited);

}  // namespace trovella::bench
