#include "shell/dispatcher.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "engine/history.h"
#include "engine/keep.h"
#include "engine/remove.h"
#include "engine/scan.h"
#include "engine/trash.h"

namespace trovella::shell {

namespace {

using nlohmann::json;

// Thrown by the readers below and turned into the call's rejection before
// any job starts.
struct ArgError {
  std::string text;
};

// What was found instead of the expected type, worded like the JSON reader
// of the shell this program's messages come from ("invalid type: null,
// expected a string").
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + unexpected(value) + ", expected " + std::string(expected);
}

class ArgReader final {
 public:
  ArgReader(std::string_view command, std::string_view args_json) : command_(command) {
    json parsed = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) args_ = std::move(parsed);
  }

  std::string string(const char* key) const {
    const json& value = get(key);
    if (!value.is_string()) fail(key, invalid_type(value, "a string"));
    return value.get<std::string>();
  }

  // An optional string: absent or null is nullopt.
  std::optional<std::string> optional_string(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) fail(key, invalid_type(*it, "a string"));
    return it->get<std::string>();
  }

  std::vector<std::string> strings(const char* key) const { return strings_of(key, get(key)); }

  // An optional list of strings: absent or null is an empty list.
  std::vector<std::string> optional_strings(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return {};
    return strings_of(key, *it);
  }

  // An optional boolean: absent or null is false.
  bool optional_bool(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return false;
    if (!it->is_boolean()) fail(key, invalid_type(*it, "a boolean"));
    return it->get<bool>();
  }

 private:
  std::vector<std::string> strings_of(const char* key, const json& value) const {
    if (!value.is_array()) fail(key, invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const json& item : value) {
      if (!item.is_string()) fail(key, invalid_type(item, "a string"));
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  const json& get(const char* key) const {
    auto it = args_.find(key);
    if (it == args_.end()) {
      fail(key, "command " + command_ + " missing required key " + key);
    }
    return *it;
  }

  [[noreturn]] void fail(const char* key, const std::string& description) const {
    throw ArgError{"invalid args `" + std::string(key) + "` for command `" + command_ +
                   "`: " + description};
  }

  std::string command_;
  json args_ = json::object();
};

#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

bool is_separator(char c) {
  return c == '/' || (kWindowsPaths && c == '\\');
}

// `text` with a leading `~` or `~/` (`~\` on Windows) replaced by the home
// folder; anything else, `~user` included, as written. Refused when it
// names the home folder and that is unknown: as a relative path it would
// name a folder under wherever the program was started.
std::string expand_home(std::string text, const std::optional<std::string>& home) {
  if (text.empty() || text[0] != '~' || (text.size() > 1 && !is_separator(text[1]))) return text;
  if (!home || home->empty()) {
    throw ArgError{"the home folder is unknown, so " + text + " names no folder"};
  }
  if (text.size() == 1) return *home;
  std::string out = *home;
  if (!is_separator(out.back())) out += kWindowsPaths ? '\\' : '/';
  out.append(text, 2);
  return out;
}

// What the file manager can be asked to show: a path from the top, such as a
// scan reports (on Windows with a drive or as a UNC path).
bool is_absolute(std::string_view path) {
  if (!kWindowsPaths) return !path.empty() && path[0] == '/';
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                     path[1] == ':' && is_separator(path[2]);
  const bool unc = path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]);
  return drive || unc;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Jobs Jobs::engine_jobs() {
  return Jobs{
      .scan =
          [](engine::EmitterPtr emitter, std::string root, std::vector<std::string> targets,
             engine::ScanOptions options) {
            return engine::run_scan(std::move(emitter), std::move(root), std::move(targets),
                                    std::move(options));
          },
      .delete_dirs =
          [](engine::EmitterPtr emitter, std::vector<std::string> paths,
             std::optional<std::string> root, std::optional<std::string> root_id,
             std::shared_ptr<const std::atomic<bool>> stop) {
            return engine::run_delete(std::move(emitter), std::move(paths), std::move(root),
                                      std::move(root_id), std::move(stop));
          },
      .tool_caches =
          [](engine::EmitterPtr emitter) { return engine::run_tool_caches(std::move(emitter)); },
      .trash_dirs =
          [](engine::EmitterPtr emitter, std::vector<std::string> paths,
             std::optional<std::string> root, std::optional<std::string> root_id,
             std::shared_ptr<const std::atomic<bool>> stop) {
            return engine::run_trash(std::move(emitter), std::move(paths), std::move(root),
                                     std::move(root_id), std::move(stop));
          },
  };
}

Dispatcher::Dispatcher(engine::EmitterPtr emitter, Post post, Jobs jobs, Desktop desktop)
    : emitter_(std::move(emitter)),
      post_(std::move(post)),
      jobs_(std::move(jobs)),
      desktop_(std::move(desktop)) {}

void Dispatcher::call(std::string_view command, std::string_view args_json, Answer answer) {
  if (command == "default_targets") {
    answer.resolve(json(engine::default_targets()).dump());
    return;
  }
  if (command == "cancel_scan") {
    cancel_scans(std::move(answer));
    return;
  }
  if (command == "cancel_delete") {
    cancel_deletes(std::move(answer));
    return;
  }
  if (command == "home_folder") {
    // A home that is not UTF-8 is shown with U+FFFD; `~` still expands to
    // its real bytes.
    answer.resolve(desktop_.home
                       ? json(*desktop_.home).dump(-1, ' ', false, json::error_handler_t::replace)
                       : "null");
    return;
  }
  if (command == "reveal_path") {
    std::string path;
    try {
      path = ArgReader(command, args_json).string("path");
    } catch (const ArgError& error) {
      answer.reject(error.text);
      return;
    }
    reveal(std::move(path), std::move(answer));
    return;
  }
  if (command == "history") {
    history_summary(std::move(answer));
    return;
  }
  if (command == "keep_project") {
    keep_project(command, args_json, std::move(answer));
    return;
  }
  if (command == "folders_exist") {
    folders_exist(command, args_json, std::move(answer));
    return;
  }
  if (command == "tool_caches") {
    start_tool_caches(std::move(answer));
    return;
  }
  if (command != "scan" && command != "delete_dirs" && command != "trash_dirs") {
    answer.reject("Command " + std::string(command) + " not found");
    return;
  }

  // Decoding happens here, on the UI thread, so a bad call never starts a job.
  ArgReader args(command, args_json);
  try {
    if (command == "scan") {
      std::string root = args.string("root");
      std::vector<std::string> targets = args.strings("targets");
      engine::ScanOptions options;
      options.exclude = args.optional_strings("exclude");
      options.skip_hidden = args.optional_bool("skip_hidden");
      root = expand_home(std::move(root), desktop_.home);
      for (std::string& folder : options.exclude) {
        folder = expand_home(std::move(folder), desktop_.home);
      }
      start_scan(std::move(root), std::move(targets), std::move(options), std::move(answer));
    } else {
      std::vector<std::string> paths = args.strings("paths");
      // The root of the scan that listed the paths: they are removed only
      // beneath it. The page always names it, so a call without it is
      // refused: only the command line removes paths unbound to a scan.
      std::optional<std::string> root = args.string("root");
      // Which directory that root was when scanned: a root that now names
      // another one is refused.
      std::optional<std::string> root_id = args.optional_string("root_id");
      if (root) root = expand_home(std::move(*root), desktop_.home);
      start_delete(command, std::move(paths), std::move(root), std::move(root_id),
                   std::move(answer));
    }
  } catch (const ArgError& error) {
    answer.reject(error.text);
  }
}

void Dispatcher::folders_exist(std::string_view command, std::string_view args_json,
                               Answer answer) {
  std::vector<std::string> paths;
  try {
    paths = ArgReader(command, args_json).strings("paths");
    for (std::string& path : paths) path = expand_home(std::move(path), desktop_.home);
  } catch (const ArgError& error) {
    answer.reject(error.text);
    return;
  }
  // Off the UI thread: a folder on a network share may take its time.
  run_detached(
      command,
      [paths = std::move(paths)] {
        json exists = json::array();
        for (const std::string& path : paths) exists.push_back(engine::folder_exists(path));
        return engine::Result<std::string>::success(exists.dump());
      },
      std::move(answer));
}

void Dispatcher::history_summary(Answer answer) {
  if (!desktop_.history) {
    answer.resolve(engine::to_json(engine::HistorySummary{}));
    return;
  }
  run_detached(
      "history",
      [folder = desktop_.history] {
        return engine::Result<std::string>::success(engine::to_json(engine::read_history(folder)));
      },
      std::move(answer));
}

void Dispatcher::keep_project(std::string_view command, std::string_view args_json, Answer answer) {
  std::string path;
  bool keep = false;
  try {
    const ArgReader args(command, args_json);
    path = args.string("path");
    keep = args.optional_bool("keep");
  } catch (const ArgError& error) {
    answer.reject(error.text);
    return;
  }
  // The checks reveal_path makes: a path as a scan reports it.
  if (path.find('\0') != std::string::npos) {
    answer.reject("cannot keep a path that holds a NUL character");
    return;
  }
  if (!is_absolute(path)) {
    answer.reject("cannot keep " + path + ": not an absolute path");
    return;
  }
  // Off the UI thread: a folder on a network share may take its time.
  run_detached(
      command,
      [path = std::move(path), keep]() -> engine::Result<std::string> {
        auto done = engine::change_keep_mark(
            path, keep ? engine::KeepChange::kKeep : engine::KeepChange::kUnkeep);
        if (!done.ok()) return engine::Result<std::string>::failure(done.error());
        return engine::Result<std::string>::success(
            json(done.value()).dump(-1, ' ', false, json::error_handler_t::replace));
      },
      std::move(answer));
}

void Dispatcher::reveal(std::string path, Answer answer) {
  if (path.find('\0') != std::string::npos) {
    answer.reject("cannot show a path that holds a NUL character");
    return;
  }
  if (!is_absolute(path)) {
    answer.reject("cannot show " + path + ": not an absolute path");
    return;
  }
  if (!desktop_.reveal) {
    answer.reject("no file manager could be asked to show " + path);
    return;
  }
  auto shared = std::make_shared<Answer>(std::move(answer));
  try {
    desktop_.reveal(std::move(path), [post = post_, shared](std::optional<std::string> error) {
      post([shared, error = std::move(error)] {
        if (error) {
          shared->reject(*error);
        } else {
          shared->resolve("null");
        }
      });
    });
  } catch (const std::exception& e) {
    shared->reject(std::string("reveal_path failed: ") + e.what());
  }
}

void Dispatcher::start_scan(std::string root, std::vector<std::string> targets,
                            engine::ScanOptions options, Answer answer) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  options.stop = stop;
  const std::uint64_t id = scans_->next++;
  scans_->running.emplace(id, std::move(stop));
  run_detached(
      "scan",
      [scan = jobs_.scan, emitter = emitter_, root = std::move(root), targets = std::move(targets),
       options = std::move(options)]() mutable {
        engine::Result<engine::ScanReport> report =
            scan(emitter, std::move(root), std::move(targets), std::move(options));
        if (!report.ok()) {
          // Said before the rejection is posted, so that the page has it
          // first: the answer waits for every event queued before it.
          if (const std::optional<engine::Cause>& cause = report.cause()) {
            engine::emit_error(
                *emitter, engine::kScanError,
                engine::ScanError{cause->code, cause->path, cause->reason, report.error()});
          }
          return engine::Result<std::string>::failure(report.error());
        }
        return engine::Result<std::string>::success(engine::to_json(report.value()));
      },
      std::move(answer), [scans = scans_, id] { scans->ended(id); });
}

void Dispatcher::cancel_all(Scans& jobs, Answer answer) {
  if (jobs.running.empty()) {
    answer.resolve("null");
    return;
  }
  Scans::Waiting waiting{{}, std::move(answer)};
  for (const auto& [id, stop] : jobs.running) {
    stop->store(true);
    waiting.scans.push_back(id);
  }
  jobs.waiting.push_back(std::move(waiting));
}

void Dispatcher::cancel_scans(Answer answer) {
  cancel_all(*scans_, std::move(answer));
}

void Dispatcher::cancel_deletes(Answer answer) {
  cancel_all(*deletes_, std::move(answer));
}

void Dispatcher::Scans::ended(std::uint64_t id) {
  running.erase(id);
  // Answered in the order they came; answering runs no code of ours.
  std::vector<Waiting> still;
  for (Waiting& w : waiting) {
    std::erase(w.scans, id);
    if (w.scans.empty()) {
      w.answer.resolve("null");
    } else {
      still.push_back(std::move(w));
    }
  }
  waiting = std::move(still);
}

void Dispatcher::start_delete(std::string_view command, std::vector<std::string> paths,
                              std::optional<std::string> root, std::optional<std::string> root_id,
                              Answer answer) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t id = deletes_->next++;
  deletes_->running.emplace(id, stop);
  run_detached(
      command,
      [remove = command == "trash_dirs" ? jobs_.trash_dirs : jobs_.delete_dirs, emitter = emitter_,
       paths = std::move(paths), root = std::move(root), root_id = std::move(root_id),
       stop = std::move(stop), history = desktop_.history]() mutable {
        engine::HistoryEntry entry{now_seconds(), root.value_or(""), paths, {}};
        entry.report = remove(std::move(emitter), std::move(paths), std::move(root),
                              std::move(root_id), std::move(stop));
        std::string text = engine::to_json(entry.report);
        // Recorded once done; a history that cannot be kept never fails
        // the cleanup, whose answer says so instead (history_warning).
        if (history && (entry.report.ok > 0 || !entry.report.failed.empty())) {
          if (const auto warning = engine::append_history(entry, history)) {
            auto report = nlohmann::ordered_json::parse(text);
            report["history_warning"] = *warning;
            text = report.dump(-1, ' ', false, json::error_handler_t::replace);
          }
        }
        return engine::Result<std::string>::success(std::move(text));
      },
      std::move(answer), [deletes = deletes_, id] { deletes->ended(id); });
}

void Dispatcher::start_tool_caches(Answer answer) {
  auto job = jobs_.tool_caches ? jobs_.tool_caches : Jobs::engine_jobs().tool_caches;
  run_detached(
      "tool_caches",
      [job = std::move(job), emitter = emitter_]() mutable {
        return engine::Result<std::string>::success(engine::to_json(job(std::move(emitter))));
      },
      std::move(answer));
}

void Dispatcher::run_detached(std::string_view command,
                              std::function<engine::Result<std::string>()> job, Answer answer,
                              std::function<void()> after) {
  // std::function needs a copyable target; the answer is move-only.
  auto shared = std::make_shared<Answer>(std::move(answer));
  const std::string failed = std::string(command) + " job failed: ";
  try {
    std::thread([job = std::move(job), post = post_, shared, failed, after]() mutable {
      std::optional<engine::Result<std::string>> result;
      try {
        result.emplace(job());
      } catch (const std::exception& e) {
        result.emplace(engine::Result<std::string>::failure(failed + e.what()));
      } catch (...) {
        result.emplace(engine::Result<std::string>::failure(failed + "unknown exception"));
      }
      post([shared, result = std::move(*result), after = std::move(after)]() mutable {
        if (result.ok()) {
          shared->resolve(std::move(result.value()));
        } else {
          shared->reject(result.error());
        }
        if (after) after();
      });
    }).detach();
  } catch (const std::system_error& e) {
    shared->reject(failed + e.what());
    if (after) after();
  }
}

}  // namespace trovella::shell
