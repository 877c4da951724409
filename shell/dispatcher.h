// The command table: turns a call from the page (a name and a JSON object of
// arguments) into an engine job and its answer. Knows nothing of GTK or
// WebKit, so it is tested without a window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/caches.h"
#include "engine/emitter.h"
#include "engine/platform/fs.h"
#include "engine/records.h"
#include "engine/result.h"
#include "engine/scan.h"
#include "shell/answer.h"

namespace trovella::shell {

// Runs a function on the UI thread later. Must be safe to call from any
// thread. The GTK shell passes a main-context invoke; tests pass a queue.
using Post = std::function<void(std::function<void()>)>;

// The engine entry points the jobs run. The real engine by default; tests
// replace one to make a job throw.
struct Jobs {
  std::function<engine::Result<engine::ScanReport>(engine::EmitterPtr, std::string,
                                                   std::vector<std::string>, engine::ScanOptions)>
      scan;
  // paths, the scan's root, the scan's root_id, the stop flag cancel_delete sets
  std::function<engine::DeleteReport(engine::EmitterPtr, std::vector<std::string>,
                                     std::optional<std::string>, std::optional<std::string>,
                                     std::shared_ptr<const std::atomic<bool>>)>
      delete_dirs;
  // The tools' caches, measured (engine::run_tool_caches when not given).
  std::function<engine::ToolCachesReport(engine::EmitterPtr)> tool_caches = nullptr;
  // the same, each folder moved to the trash (trash_dirs)
  std::function<engine::DeleteReport(engine::EmitterPtr, std::vector<std::string>,
                                     std::optional<std::string>, std::optional<std::string>,
                                     std::shared_ptr<const std::atomic<bool>>)>
      trash_dirs = nullptr;

  [[nodiscard]] static Jobs engine_jobs();
};

// Called once the file manager was asked to show an item (nullopt), or with
// the text saying why none could be asked.
// A text that begins "no file manager could be asked to show " says that
// nothing on this desktop could show it (the page words that itself, in its
// language); anything else is the desktop's own error.
using Revealed = std::function<void(std::optional<std::string> error)>;

// What the dispatcher needs of the desktop beyond the engine. The shell
// passes its platform's (desktop.h); tests pass their own.
struct Desktop {
  // The user's home folder, which `~` stands for; nullopt when unknown.
  std::optional<std::string> home = std::nullopt;
  // Asks the file manager to show `path` (absolute, no NUL) selected in its
  // folder. Called on the UI thread and must return soon; calls `done`
  // exactly once, from any thread.
  std::function<void(std::string path, Revealed done)> reveal = nullptr;
  // The folder of the history of cleanups (engine/history.h); nullopt keeps
  // none.
  std::optional<platform::PathString> history = std::nullopt;
};

class Dispatcher final {
 public:
  Dispatcher(engine::EmitterPtr emitter, Post post, Jobs jobs = Jobs::engine_jobs(),
             Desktop desktop = {});

  // Call on the UI thread. Answers every call exactly once through
  // `answer`, always on the UI thread: `default_targets` and every failure to decode at once,
  // inside this call, as do `home_folder` and a `reveal_path` that is
  // refused; `reveal_path` otherwise once the desktop's launcher answered,
  // on the UI thread through `post`; `scan`, `delete_dirs`, `trash_dirs` (a cleanup's arguments,
  // checked the same way) and `tool_caches` later, on the UI thread through `post`, after their job
  // ran on a detached worker thread of its own; `cancel_scan` (null) once every scan running when
  // it came has stopped and been answered, at once when none runs; `cancel_delete` likewise for the
  // cleanups (`delete_dirs`, `trash_dirs`), each of which ends after the folder it is removing and
  // counts the rest in its report's `cancelled`; `keep_project` from a worker thread, a bad path at
  // once; `history` ({freed_bytes, cleanups, warning} of the history of cleanups) from a worker
  // thread; `folders_exist` (each of `paths`, `~` expanded, a folder now or not, as a JSON array of
  // booleans) from a worker thread. Never blocks on a job. `args_json` is the call's arguments as
  // JSON; anything but an object counts as an object without keys. A scan's root and excluded
  // folders and a cleanup's root that are `~` or begin with `~/` (also `~\` on Windows) have it
  // replaced by the home folder before the engine sees them, the same way for both, so that a
  // cleanup's root matches the paths its scan reported. A `scan` that fails with a cause hands a
  // kScanError event to the emitter before its rejection is posted.
  void call(std::string_view command, std::string_view args_json, Answer answer);

 private:
  void start_scan(std::string root, std::vector<std::string> targets, engine::ScanOptions options,
                  Answer answer);
  void cancel_scans(Answer answer);
  void cancel_deletes(Answer answer);
  struct Scans;
  // Stops every job `jobs` holds; answered once they have all been answered.
  static void cancel_all(Scans& jobs, Answer answer);
  // Whether each of `paths` (`~` expanded) names a folder: a JSON array of
  // booleans, in their order, from a worker thread.
  void folders_exist(std::string_view command, std::string_view args_json, Answer answer);
  // Checks `path` and hands it to the desktop's launcher.
  void reveal(std::string path, Answer answer);
  // `keep_project` ({ path, keep }): writes (keep true) or removes the keep
  // mark of the project of the found folder `path` (engine/keep.h), checked
  // as reveal_path checks its path; answered with the mark's path, from a
  // worker thread.
  void keep_project(std::string_view command, std::string_view args_json, Answer answer);
  void history_summary(Answer answer);
  void start_tool_caches(Answer answer);
  // A cleanup: `command` is delete_dirs or trash_dirs, whose job it runs.
  void start_delete(std::string_view command, std::vector<std::string> paths,
                    std::optional<std::string> root, std::optional<std::string> root_id,
                    Answer answer);
  // Runs `job` on a detached thread and answers with its result on the UI
  // thread: a success is a JSON text to resolve with, a failure the text to
  // reject with. `after`, if given, runs on the UI thread once the call is
  // answered.
  void run_detached(std::string_view command, std::function<engine::Result<std::string>()> job,
                    Answer answer, std::function<void()> after = {});

  // The scans running, each with its stop flag, and the cancel_scan calls
  // waiting for some of them to end. Touched on the UI thread only.
  struct Scans {
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> running;
    struct Waiting {
      std::vector<std::uint64_t> scans;
      Answer answer;
    };
    std::vector<Waiting> waiting;
    void ended(std::uint64_t id);
  };

  engine::EmitterPtr emitter_;
  Post post_;
  Jobs jobs_;
  Desktop desktop_;
  std::shared_ptr<Scans> scans_ = std::make_shared<Scans>();
  // The cleanups running, kept the same way for cancel_delete.
  std::shared_ptr<Scans> deletes_ = std::make_shared<Scans>();
};

}  // namespace trovella::shell
