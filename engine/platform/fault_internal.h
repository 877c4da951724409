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

// What a test wants of the entry `name` that a listing is about to give:
// the error to end the listing with there (none: give it), and in
// `hide_type` whether to give it without its type.
inline Error fault_on_entry(PathView name, bool& hide_type) {
  FaultHook* hook = g_fault_hook.load(std::memory_order_acquire);
  if (!hook) return {};
  hide_type = hook->hide_type(name);
  return hook->end_listing(name);
}

}  // namespace trovella::platform
