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
};

// The handle that jobs hold; cheap to copy and share between threads.
using EmitterPtr = std::shared_ptr<EventEmitter>;

// Emits and swallows every failure, exceptions included: progress is never
// worth aborting a scan or a deletion for.
void emit_progress(EventEmitter& emitter, std::string_view event_name,
                   const ProgressEvent& event) noexcept;

}  // namespace trovella::engine
