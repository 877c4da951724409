// What the taskbar button is told, from the events and answers the page gets.
#include "shell/taskbar_progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trovella::shell {
namespace {

using Kind = TaskbarState::Kind;

TaskbarState none() {
  return {};
}
TaskbarState busy() {
  return {Kind::kIndeterminate, 0, 0};
}
TaskbarState part(std::uint64_t done, std::uint64_t total) {
  return {Kind::kNormal, done, total};
}
TaskbarState red() {
  return {Kind::kError, 1, 1};
}

std::string progress(const char* phase, int done, int total) {
  return std::string(R"({"phase":")") + phase + R"(","done":)" + std::to_string(done) +
         R"(,"total":)" + std::to_string(total) + R"(,"current":"/p","found":3,"bytes_so_far":9})";
}

TEST(TaskbarProgress, EachEventAndAnswerGivesTheButtonsState) {
  struct Step {
    const char* what;  // "event NAME", "answer COMMAND ok|error", "activated"
    std::string text;
    std::optional<TaskbarState> told;  // nullopt: nothing new to tell
  };
  const std::vector<Step> steps{
      // Nothing has happened: nothing to tell.
      {"none", "", std::nullopt},
      {"event scan-progress", progress("discover", 0, 0), busy()},
      {"event scan-progress", progress("discover", 0, 0), std::nullopt},
      {"event scan-progress", progress("size", 1, 4), part(1, 4)},
      // A payload it cannot read, an event of no job, a phase it does not
      // know: the button keeps what it shows.
      {"event scan-progress", "not json", std::nullopt},
      {"event other-event", progress("delete", 1, 2), std::nullopt},
      {"event scan-progress", progress("later", 1, 2), std::nullopt},
      {"event scan-progress", progress("size", 4, 4), part(4, 4)},
      // Other calls' answers change nothing; the scan's ends its progress.
      {"answer default_targets ok", "[]", std::nullopt},
      {"answer scan ok", R"({"dirs":[]})", none()},
      {"event delete-progress", progress("delete", 1, 3), part(1, 3)},
      {"answer delete_dirs ok", R"({"freed_bytes":1,"ok":3,"failed":[]})", none()},
      // A cleanup that left folders behind: red until the user comes back.
      {"event delete-progress", progress("delete", 3, 3), part(3, 3)},
      {"answer delete_dirs ok",
       R"({"freed_bytes":1,"ok":2,"failed":[{"path":"/p","error":"e","removed_bytes":0}]})", red()},
      {"activated", "", none()},
      {"activated", "", std::nullopt},
      // Rejected, or a new job's first event: red gives way too.
      {"event delete-progress", progress("delete", 1, 1), part(1, 1)},
      {"answer delete_dirs error", "cannot", none()},
      {"answer delete_dirs ok", R"({"failed":[{"path":"/p"}]})", red()},
      {"event scan-progress", progress("discover", 0, 0), busy()},
      {"answer scan error", "stopped", none()},
  };
  TaskbarProgress taskbar;
  for (const Step& step : steps) {
    const std::string what = step.what;
    SCOPED_TRACE(what + " " + step.text);
    if (what.starts_with("event ")) {
      taskbar.event(what.substr(6), step.text);
    } else if (what.starts_with("answer ")) {
      const auto space = what.rfind(' ');
      taskbar.answered(what.substr(7, space - 7), what.ends_with(" ok"), step.text);
    } else if (what == "activated") {
      taskbar.activated();
    }
    EXPECT_EQ(taskbar.take(), step.told);
  }
}

TEST(TaskbarProgress, OnlyTheNewestEventCountsAndNoneLeftOverOutlivesTheAnswer) {
  TaskbarProgress taskbar;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&taskbar] {
      for (int i = 0; i < 1000; ++i) taskbar.event("scan-progress", progress("size", i, 1000));
    });
  }
  for (auto& w : workers) w.join();
  taskbar.event("scan-progress", progress("size", 7, 9));
  EXPECT_EQ(taskbar.take(), part(7, 9));
  // Events not yet drawn when the job answered are all older than the answer.
  taskbar.event("scan-progress", progress("size", 8, 9));
  taskbar.answered("scan", true, "{}");
  EXPECT_EQ(taskbar.take(), none());
  EXPECT_EQ(taskbar.take(), std::nullopt);
  // A new button shows nothing until told again.
  taskbar.forget_shown();
  EXPECT_EQ(taskbar.take(), none());
}

}  // namespace
}  // namespace trovella::shell
