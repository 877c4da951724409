// How the engine reports progress: the shell implements EventEmitter, tests
// capture with their own.
#pragma once

#include <memory>
#include <string_view>

#include "engine/records.h"

namespace trovella::engine {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Called from any thread, possibly from several at once. Must not block on
  // the page. Returns false when the event could not be handed on; the engine
  // ignores that.
  virtual bool emit(std::string_view event_name, const ProgressEvent& event) = 0;
  // A scan's failure (kScanError), handed on just before the scan's call
  // fails with its text. An emitter that does not take it drops it.
  virtual bool emit_error(std::string_view /*event_name*/, const ScanError& /*error*/) {
    return false;
  }
  // A found folder's record (kScanDir), the moment it is measured. An
  // emitter that does not take it drops it.
  virtual bool emit_dir(std::string_view /*event_name*/, const CleanableDir& /*dir*/) {
    return false;
  }
};

// The handle that jobs hold; cheap to copy and share between threads.
using EmitterPtr = std::shared_ptr<EventEmitter>;

// Emits and swallows every failure, exceptions included: progress is never
// worth aborting a scan or a deletion for.
void emit_progress(EventEmitter& emitter, std::string_view event_name,
                   const ProgressEvent& event) noexcept;
void emit_error(EventEmitter& emitter, std::string_view event_name,
                const ScanError& error) noexcept;
void emit_dir(EventEmitter& emitter, std::string_view event_name, const CleanableDir& dir) noexcept;

}  // namespace trovella::engine
