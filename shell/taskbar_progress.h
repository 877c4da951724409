// What the taskbar button shows of the jobs' progress (Windows: ITaskbarList3),
// decided from the very events and answers the page gets: determinate while
// measuring and removing, moving without a figure while searching, red after
// a cleanup that left folders behind, nothing once a job has answered.
// Portable and free of Windows, so it is tested on every platform; the
// backend only draws what it says.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trovella::shell {

struct TaskbarState {
  enum class Kind { kNone, kIndeterminate, kNormal, kError };
  Kind kind = Kind::kNone;
  // kNormal: done out of total (total > 0).
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const TaskbarState&) const = default;
};

class TaskbarProgress final {
 public:
  // An event on its way to the page. Any thread: keeps only the newest
  // progress event, to be read on the UI thread's next turn, so that a flood
  // of events costs a copy each, not a parse.
  void event(std::string_view name, std::string_view payload_json);

  // The answer to the page's call `command`, resolved with `text` (JSON) or
  // rejected. UI thread. A scan's answer ends its progress; a cleanup's too,
  // in red when its `failed` list is not empty.
  void answered(std::string_view command, bool resolved, std::string_view text);

  // The user came back to the window: a red button has said its piece.
  void activated();

  // What the button should show, when that differs from what it was last
  // told (or after forget_shown()). UI thread.
  [[nodiscard]] std::optional<TaskbarState> take();

  // The button was (re)made: it shows nothing until told again.
  void forget_shown();

 private:
  std::mutex mutex_;
  std::string latest_;  // the newest progress event's payload, not yet read
  bool pending_ = false;
  // UI thread only.
  TaskbarState state_;
  std::optional<TaskbarState> shown_ = TaskbarState{};
};

}  // namespace trovella::shell
