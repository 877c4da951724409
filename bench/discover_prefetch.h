// A prototype, for measuring only: the engine's discovery walk with the
// listings of the directories it is about to enter read ahead by helper
// threads. The walk itself stays sequential, so the found list, its order and
// the "discover" events are exactly those of engine::discover_dirs; only the
// opening and listing (the kernel's share of the time) runs in parallel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/emitter.h"
#include "engine/platform/fs.h"

namespace trovella::bench {

void discover_prefetch(engine::EventEmitter& emitter, const platform::PathString& dir,
                       const std::vector<std::string>& names,
                       std::vector<platform::PathString>& found, std::uint64_t& visited,
                       unsigned helpers);

}  // namespace trovella::bench
