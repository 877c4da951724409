// The process's FaultHook; portable.
#include "engine/platform/fault_internal.h"

namespace trovella::platform {

std::atomic<FaultHook*> g_fault_hook{nullptr};

FaultHook* set_fault_hook(FaultHook* hook) {
  return g_fault_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace trovella::platform
