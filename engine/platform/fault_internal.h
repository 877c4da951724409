// How the platform files ask a test's FaultHook before a seam call; not part
// of the seam itself. Without a hook this costs one atomic load.
#pragma once

#include <atomic>

#include "engine/platform/fs.h"

namespace trovella::platform {

extern std::atomic<FaultHook*> g_fault_hook;

// The error a test wants `call` on `name` to fail with; none without a hook.
inline Error fault_before(SeamCall call, PathView name) {
  FaultHook* hook = g_fault_hook.load(std::memory_order_acquire);
  return hook ? hook->before(call, name) : Error();
}

// True when a test wants the listing to give no type for `name`.
inline bool fault_hides_type(PathView name) {
  FaultHook* hook = g_fault_hook.load(std::memory_order_acquire);
  return hook && hook->hide_type(name);
}

}  // namespace trovella::platform
