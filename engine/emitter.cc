#include "engine/emitter.h"

namespace trovella::engine {

void emit_progress(EventEmitter& emitter, std::string_view event_name,
                   const ProgressEvent& event) noexcept {
  try {
    (void)emitter.emit(event_name, event);
  } catch (...) {
    // A lost progress event must not cost the user a scan or a deletion.
  }
}

void emit_error(EventEmitter& emitter, std::string_view event_name,
                const ScanError& error) noexcept {
  try {
    (void)emitter.emit_error(event_name, error);
  } catch (...) {
    // The call's rejection says it all the same.
  }
}

void emit_dir(EventEmitter& emitter, std::string_view event_name,
              const CleanableDir& dir) noexcept {
  try {
    (void)emitter.emit_dir(event_name, dir);
  } catch (...) {
    // The report brings the record all the same.
  }
}

}  // namespace trovella::engine
