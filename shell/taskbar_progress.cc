/*
 * Reduces progress events and job answers to the one state the taskbar button should show. event()
 * stores just the newest payload under the mutex; take() parses it later and returns a state only
 * when it differs from the last one shown. answered() cancels a payload still waiting, which would
 * otherwise overwrite the job's final state on the next take().
 */
#include "shell/taskbar_progress.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/records.h"

namespace trovella::shell {

namespace {

using nlohmann::json;

std::uint64_t number(const json& object, const char* name) {
  const auto it = object.find(name);
  // A missing, negative, fractional or non-numeric field counts as 0.
  return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The state one progress event asks for; nullopt for one it does not know.
std::optional<TaskbarState> state_of(std::string_view payload_json) {
  // Malformed JSON yields a discarded value instead of an exception, and the object test turns it
  // away.
  const json event = json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!event.is_object()) return std::nullopt;
  const auto phase = event.find("phase");
  if (phase == event.end() || !phase->is_string()) return std::nullopt;
  const std::string& name = phase->get_ref<const std::string&>();
  if (name == "discover") return TaskbarState{TaskbarState::Kind::kIndeterminate, 0, 0};
  if (name != "size" && name != "delete") return std::nullopt;
  const std::uint64_t total = number(event, "total");
  // No total yet: work is going on, its extent unknown.
  if (total == 0) return TaskbarState{TaskbarState::Kind::kIndeterminate, 0, 0};
  // Clamped so that done never exceeds total: 12 of 10 shows as 10 of 10.
  return TaskbarState{TaskbarState::Kind::kNormal, std::min(number(event, "done"), total), total};
}

}  // namespace

void TaskbarProgress::event(std::string_view name, std::string_view payload_json) {
  if (name != engine::kScanProgress && name != engine::kDeleteProgress) return;
  std::lock_guard lock(mutex_);
  latest_.assign(payload_json);
  pending_ = true;
}

void TaskbarProgress::answered(std::string_view command, bool resolved, std::string_view text) {
  if (command != "scan" && command != "delete_dirs") return;
  {
    // Every event of the job came before its answer: none left is news.
    std::lock_guard lock(mutex_);
    pending_ = false;
  }
  state_ = TaskbarState{};
  if (command == "delete_dirs" && resolved) {
    const json report = json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto failed = report.is_object() ? report.find("failed") : report.end();
    if (report.is_object() && failed != report.end() && failed->is_array() && !failed->empty()) {
      // 1 of 1 makes a full bar, so the red covers the whole button.
      state_ = TaskbarState{TaskbarState::Kind::kError, 1, 1};
    }
  }
}

void TaskbarProgress::activated() {
  if (state_.kind == TaskbarState::Kind::kError) state_ = TaskbarState{};
}

std::optional<TaskbarState> TaskbarProgress::take() {
  std::string payload;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short: parsing happens after it is released, so event() never waits
    // for it.
    if (pending_) payload.swap(latest_);
    pending_ = false;
  }
  if (!payload.empty()) {
    // A payload that state_of() does not know leaves the previous state standing.
    if (const auto state = state_of(payload)) state_ = *state;
  }
  if (shown_ == state_) return std::nullopt;
  shown_ = state_;
  return state_;
}

void TaskbarProgress::forget_shown() {
  // An empty shown_ equals no state, so the next take() reports even kNone.
  shown_.reset();
}

}  // namespace trovella::shell
