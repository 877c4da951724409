// The dispatcher, driven as the bridge drives it: a command name and a JSON
// text in, exactly one answer out, on the thread that plays the UI thread.
#include "shell/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace trovella::shell {
namespace {

namespace fs = std::filesystem;
// The two sides a page's call can end on. Any reply that is not an error lands on the resolved
// side, so a test that cares which value came back compares the text as well.
enum class Outcome { kResolved, kRejected };

Outcome outcome_of(const Reply& reply) {
  return reply.kind == Reply::Kind::kError ? Outcome::kRejected : Outcome::kResolved;
}

// One answer as the sink saw it. The thread id is taken while the sink runs, so a test can check
// where the answer was delivered and not just what it said.
struct Got {
  Outcome outcome;
  std::string text;
  std::thread::id thread;
};

// Plays the UI thread: post() queues from any thread, the test thread runs
// what was posted while it waits for answers.
class UiLoop {
 public:
  // The returned function keeps a bare pointer to this loop, so the loop has to outlive whatever
  // may still post to it. The fixture gets this from its member order, and tests that build their
  // own dispatcher pass the fixture's loop.
  Post poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(fn));
      ready_.notify_all();
    };
  }

  // Runs posted work until `done` holds; false on timeout.
  bool run_until(const std::function<bool()>& done) {
    // Fixed once, so the waits for several posted items share the same 30 seconds instead of
    // starting afresh with each item. The steady clock keeps a change of the system time from
    // cutting the wait short.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Tested before the first wait, so a condition that already holds returns true without running
    // anything. It is tested again after each item, so work queued behind the item that fulfilled
    // it stays in the queue for a later call.
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        // The predicate covers both work posted before the wait began, whose notification is long
        // gone, and wake-ups without work. Only a queue still empty at the deadline gives false.
        if (!ready_.wait_until(lock, deadline, [&] { return !posted_.empty(); })) return false;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      // Runs after the block above has released the mutex. Posted work may post again, and
      // poster() takes the same non-recursive mutex, so calling it under the lock would deadlock.
      fn();
    }
    return true;
  }

  // How much was posted and not yet run. Tests read it as zero after a refused or immediate call
  // to show that the answer did not travel through the loop.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> posted_;
};

// Records what the engine emits. Jobs emit from their own threads while the test thread reads, so
// both sides go through mutex_, which is public to let a test hold it while it walks the vectors.
class CapturingEmitter final : public engine::EventEmitter {
 public:
  bool emit(std::string_view name, const engine::ProgressEvent& event) override {
    std::lock_guard lock(mutex_);
    // The name is copied into a string because a string_view may not outlive the call. The id is
    // that of the emitting thread, which tests compare with their own to show that a job ran
    // elsewhere.
    events.push_back({std::string(name), event.phase, std::this_thread::get_id()});
    return true;
  }
  bool emit_error(std::string_view name, const engine::ScanError& error) override {
    std::lock_guard lock(mutex_);
    // Checked here because the stored ScanError has no place for the event's name; a wrong name
    // fails the test even if it never looks at errors.
    EXPECT_EQ(name, "scan-error");
    errors.push_back(error);
    return true;
  }
  struct Seen {
    std::string name;
    std::string phase;
    std::thread::id thread;
  };
  std::mutex mutex_;
  std::vector<Seen> events;
  std::vector<engine::ScanError> errors;
};

// GoogleTest builds a new fixture for each test, so the temporary folder, the loop, the recorded
// events and the dispatcher start empty each time. Tests that need other jobs or a Desktop build a
// second dispatcher on the same emitter and loop.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. root_ is copied from it only once the folder exists.
    char pattern[] = "/tmp/trovella-dispatcher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  // Some tests leave symbolic links in the tree. remove_all deletes a link itself and does not
  // walk into what it points to.
  void TearDown() override { fs::remove_all(root_); }

  // Returns the slot that the call's answers land in.
  std::shared_ptr<std::vector<Got>> call(Dispatcher& dispatcher, std::string_view command,
                                         std::string_view args) {
    // Shared with the sink, so an answer that comes after the test has stopped waiting still has a
    // place to land. It is a vector so that a second answer shows up as a size of 2 instead of
    // overwriting the first.
    auto answers = std::make_shared<std::vector<Got>>();
    dispatcher.call(command, args, Answer([answers](Reply reply) {
                      answers->push_back(
                          {outcome_of(reply), std::move(reply.text), std::this_thread::get_id()});
                    }));
    return answers;
  }

  // Waits for the one answer of a call that goes through a job.
  Got await(const std::shared_ptr<std::vector<Got>>& answers) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns Got. After a timeout the last line hands back a rejected placeholder,
    // so front() is not called on an empty vector.
    EXPECT_TRUE(loop_.run_until([&] { return !answers->empty(); })) << "no answer";
    EXPECT_EQ(answers->size(), 1u);
    return answers->empty() ? Got{Outcome::kRejected, "<none>", {}} : answers->front();
  }

  // Makes the parents first, then a file of exactly the given size, so tests can predict byte
  // sums; 0 gives an empty file. The stream is a temporary and closes at the end of its statement,
  // so the content is written before the caller goes on.
  void write_file(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  }

  std::string root_;
  UiLoop loop_;
  std::shared_ptr<CapturingEmitter> emitter_ = std::make_shared<CapturingEmitter>();
  // Initialised from emitter_ and loop_, so it has to be declared after both. Members are
  // destroyed in reverse, which also makes it go before the loop it posts to. It is built without
  // a Desktop, so it has no home folder and no launcher.
  Dispatcher dispatcher_{emitter_, loop_.poster()};
};

// The answer is already there when call() returns, so there is no await here. An argument object
// with a key the command does not know is no reason to refuse.
TEST_F(DispatcherTest, DefaultTargetsAnswersAtOnceWithTheBuiltInList) {
  auto answers = call(dispatcher_, "default_targets", R"({"ignored":1})");
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(answers->front().outcome, Outcome::kResolved);
  EXPECT_EQ(answers->front().text,
            R"(["node_modules","target","__pycache__",".pytest_cache",".mypy_cache",)"
            R"(".ruff_cache","dist","build",".next",".nuxt",".turbo",".parcel-cache",".vite",)"
            R"(".svelte-kit","out",".gradle",".venv","venv",".cache","coverage",".angular"])");
  EXPECT_EQ(loop_.pending(), 0u);
}

// The lookup is exact: another case, a trailing space or newline, or just the beginning of
// delete_dirs finds nothing. The name goes into the text unchanged, so the empty name gives two
// spaces in a row.
TEST_F(DispatcherTest, NamesOutsideTheTableAreNotFound) {
  for (const std::string name :
       {"Scan", "delete", "", "scan ", "default_targets\n", "plugin:dialog|open"}) {
    auto answers = call(dispatcher_, name, R"({"root":"/","targets":[]})");
    ASSERT_EQ(answers->size(), 1u) << name;
    EXPECT_EQ(answers->front().outcome, Outcome::kRejected);
    EXPECT_EQ(answers->front().text, "Command " + name + " not found");
  }
  EXPECT_EQ(loop_.pending(), 0u);
}

TEST_F(DispatcherTest, BadArgumentsAreRejectedBeforeAnyJobStarts) {
  // One call and the full text of its refusal. The whole text is compared, so the argument named,
  // the command named and the type found are all fixed by these cases.
  struct Case {
    std::string command;
    std::string args;
    std::string expected;
  };
  // These prefixes hold the argument at fault and the command; the cases add the reason. A missing
  // key and a key set to null are different reasons, as `{}` and `{"root":null}` show.
  const std::string root_pre = "invalid args `root` for command `scan`: ";
  const std::string targets_pre = "invalid args `targets` for command `scan`: ";
  const std::string paths_pre = "invalid args `paths` for command `delete_dirs`: ";
  const std::string droot_pre = "invalid args `root` for command `delete_dirs`: ";
  const std::vector<Case> cases = {
      {"scan", "{}", root_pre + "command scan missing required key root"},
      {"scan", R"({"targets":[]})", root_pre + "command scan missing required key root"},
      {"scan", R"({"root":"/"})", targets_pre + "command scan missing required key targets"},
      // Decoding follows the table's order: root is reported before targets.
      {"scan", R"({"root":null})", root_pre + "invalid type: null, expected a string"},
      {"scan", R"({"root":7,"targets":[]})",
       root_pre + "invalid type: integer `7`, expected a string"},
      {"scan", R"({"root":-7,"targets":[]})",
       root_pre + "invalid type: integer `-7`, expected a string"},
      {"scan", R"({"root":1.5,"targets":[]})",
       root_pre + "invalid type: floating point `1.5`, expected a string"},
      {"scan", R"({"root":true,"targets":[]})",
       root_pre + "invalid type: boolean `true`, expected a string"},
      {"scan", R"({"root":["/"],"targets":[]})",
       root_pre + "invalid type: sequence, expected a string"},
      {"scan", R"({"root":{},"targets":[]})", root_pre + "invalid type: map, expected a string"},
      {"scan", R"({"root":"/","targets":null})",
       targets_pre + "invalid type: null, expected a sequence"},
      {"scan", R"({"root":"/","targets":"node_modules"})",
       targets_pre + R"(invalid type: string "node_modules", expected a sequence)"},
      {"scan", R"({"root":"/","targets":["dist",3]})",
       targets_pre + "invalid type: integer `3`, expected a string"},
      {"delete_dirs", "{}", paths_pre + "command delete_dirs missing required key paths"},
      {"delete_dirs", R"({"paths":null})", paths_pre + "invalid type: null, expected a sequence"},
      {"delete_dirs", R"({"paths":"/tmp"})",
       paths_pre + R"(invalid type: string "/tmp", expected a sequence)"},
      {"delete_dirs", R"({"paths":[null]})", paths_pre + "invalid type: null, expected a string"},
      {"delete_dirs", R"({"paths":[],"root":7})",
       droot_pre + "invalid type: integer `7`, expected a string"},
      {"delete_dirs", R"({"paths":[],"root":["/"]})",
       droot_pre + "invalid type: sequence, expected a string"},
      {"delete_dirs", R"({"paths":[],"root":"/","root_id":5})",
       "invalid args `root_id` for command `delete_dirs`: invalid type: integer `5`, expected a "
       "string"},
      {"scan", R"({"root":"/","targets":[],"exclude":"/x"})",
       "invalid args `exclude` for command `scan`: invalid type: string \"/x\", expected a "
       "sequence"},
      {"scan", R"({"root":"/","targets":[],"exclude":[1]})",
       "invalid args `exclude` for command `scan`: invalid type: integer `1`, expected a string"},
      {"scan", R"({"root":"/","targets":[],"skip_hidden":"yes"})",
       "invalid args `skip_hidden` for command `scan`: invalid type: string \"yes\", expected a "
       "boolean"},
      // Arguments that are not an object have no keys.
      {"delete_dirs", R"(["/tmp"])", paths_pre + "command delete_dirs missing required key paths"},
      // The page always sends the scan's root: a cleanup without it would
      // remove paths outside anything scanned.
      {"delete_dirs", R"({"paths":["/tmp"]})",
       droot_pre + "command delete_dirs missing required key root"},
      {"delete_dirs", R"({"paths":["/tmp"],"root":null})",
       droot_pre + "invalid type: null, expected a string"},
      {"scan", "null", root_pre + "command scan missing required key root"},
  };
  // The size is asserted straight after call(), without running the loop, so an answer that came
  // through a job would fail here.
  for (const Case& c : cases) {
    auto answers = call(dispatcher_, c.command, c.args);
    ASSERT_EQ(answers->size(), 1u) << c.args;
    EXPECT_EQ(answers->front().outcome, Outcome::kRejected) << c.args;
    EXPECT_EQ(answers->front().text, c.expected) << c.args;
  }
  // Answered inside call(): no job ran, nothing was posted, nothing emitted.
  EXPECT_EQ(loop_.pending(), 0u);
  EXPECT_TRUE(emitter_->events.empty());
}

// The second set of arguments has a good path followed by false. It shows that the whole list is
// decoded before anything is deleted: a cleanup that took paths as it decoded them would remove
// `keep` before it met the bad element.
TEST_F(DispatcherTest, PathsOfAnIllTypedDeleteAreNotTouched) {
  write_file(fs::path(root_) / "keep" / "f", 3);
  const std::string keep = root_ + "/keep";
  // Rejected inside the call, before any job could start: a job that ran
  // anyway would have been posted to the loop.
  for (const std::string& args :
       {R"({"paths":")" + keep + R"("})", R"({"paths":[")" + keep + R"(",false]})"}) {
    auto answers = call(dispatcher_, "delete_dirs", args);
    ASSERT_EQ(answers->size(), 1u) << args;
    EXPECT_EQ(answers->front().outcome, Outcome::kRejected) << args;
  }
  EXPECT_EQ(loop_.pending(), 0u);
  EXPECT_TRUE(fs::exists(keep));
}

TEST_F(DispatcherTest, ACleanupCarriesTheScansRootIdToTheEngine) {
  write_file(fs::path(root_) / "r" / "node_modules" / "f", 3);
  const std::string root = root_ + "/r";
  // An id of another folder than the one at root: the engine refuses.
  const Got answer = await(call(
      dispatcher_, "delete_dirs",
      R"({"paths":[")" + root + R"(/node_modules"],"root":")" + root + R"(","root_id":"1:1"})"));
  // A root that no longer matches its id is not a failed call. The job ran, so the call resolves,
  // and the refusal stands in the report against the one path that was asked for.
  EXPECT_EQ(answer.outcome, Outcome::kResolved);
  const auto report = nlohmann::json::parse(answer.text);
  EXPECT_EQ(report["ok"], 0);
  ASSERT_EQ(report["failed"].size(), 1u);
  EXPECT_EQ(report["failed"][0]["error"],
            "the scanned folder " + root + " has changed since the scan; scan again");
  // Refusing in the report is not enough; the file inside the folder has to be there still.
  EXPECT_TRUE(fs::exists(root + "/node_modules/f"));
}

TEST_F(DispatcherTest, ScanRunsOffTheUiThreadAndResolvesWithTheReport) {
  // An empty targets list stands for the built-in names: node_modules and target are both found
  // although neither is asked for. The 100 bytes under src lie in no such folder, so the expected
  // total is 10 + 4 = 14.
  write_file(fs::path(root_) / "web" / "node_modules" / "a" / "index.js", 10);
  write_file(fs::path(root_) / "target" / "out.o", 4);
  write_file(fs::path(root_) / "web" / "src" / "main.js", 100);

  // Keys that scan does not read are ignored.
  auto answers = call(dispatcher_, "scan",
                      R"({"root":")" + root_ + R"(","targets":[],"extra":{"anything":null}})");
  EXPECT_TRUE(answers->empty()) << "scan must not answer inside call()";
  const Got answer = await(answers);

  EXPECT_EQ(answer.outcome, Outcome::kResolved);
  // The job worked on another thread, yet the sink was called on the one that runs the loop, which
  // is this one.
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  // The engine's report as it wrote it: keys in declaration order.
  const auto report = nlohmann::ordered_json::parse(answer.text);
  // The larger folder comes first: web/node_modules with 10 bytes, then target with 4. The indexes
  // below rely on that order.
  ASSERT_EQ(report["dirs"].size(), 2u);
  std::vector<std::string> keys;
  // ordered_json keeps keys as they stood in the text. Plain json sorts them, and a comparison of
  // their order would then say nothing about the report.
  for (const auto& item : report["dirs"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "kind", "project", "bytes", "disk_bytes",
                                            "shared_bytes", "newest", "tracked", "in_hidden",
                                            "tracked_unknown", "marker", "active", "active_from",
                                            "kept"}));
  const auto& first = report["dirs"][0];
  EXPECT_EQ(first["path"], root_ + "/web/node_modules");
  EXPECT_EQ(first["kind"], "node_modules");
  EXPECT_EQ(first["project"], "web/node_modules");
  EXPECT_EQ(first["bytes"], 10);
  EXPECT_EQ(report["dirs"][1]["path"], root_ + "/target");
  EXPECT_EQ(report["dirs"][1]["bytes"], 4);
  EXPECT_EQ(report["total_bytes"], 14);
  EXPECT_EQ(report["total_count"], 2);
  // Events are appended under this mutex on the job's thread, so the vector is read under it too.
  std::lock_guard lock(emitter_->mutex_);
  ASSERT_FALSE(emitter_->events.empty());
  for (const auto& event : emitter_->events) {
    EXPECT_EQ(event.name, "scan-progress");
    EXPECT_NE(event.thread, std::this_thread::get_id());
  }
}

// The tools' caches of the user running the program (here a home folder of
// the test's own), measured off the UI thread, in the engine's JSON.
TEST_F(DispatcherTest, ToolCachesRunsOffTheUiThreadAndResolvesWithTheCaches) {
  // Two folders under .cache, of which one belongs to pip. An answer of 12 bytes and not 62 shows
  // that the cache's own folder was measured and not the one above it.
  write_file(fs::path(root_) / ".cache" / "pip" / "http" / "a", 12);
  write_file(fs::path(root_) / ".cache" / "other" / "b", 50);
  const char* old_home = std::getenv("HOME");
  // Copied into a string before setenv, because the pointer from getenv may no longer hold the old
  // value once the variable is changed. nullopt keeps "not set" apart from "set to nothing".
  const std::optional<std::string> home =
      old_home ? std::optional<std::string>(old_home) : std::nullopt;
  setenv("HOME", root_.c_str(), 1);
  // Either variable can move pip's cache away from the home folder, and then the file written
  // above would not be found.
  for (const char* moved : {"XDG_CACHE_HOME", "PIP_CACHE_DIR"}) unsetenv(moved);
  auto answers = call(dispatcher_, "tool_caches", "{}");
  EXPECT_TRUE(answers->empty()) << "tool_caches must not answer inside call()";
  // HOME still points at the test's folder during this wait, because the measuring runs on another
  // thread. Putting it back before the answer is in could send the job to the real home folder.
  const Got answer = await(answers);
  if (home) setenv("HOME", home->c_str(), 1);
  EXPECT_EQ(answer.outcome, Outcome::kResolved);
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  const auto report = nlohmann::ordered_json::parse(answer.text);
  // Starts as null and stays so if no entry carries the name. The check after the loop then prints
  // the whole answer instead of failing later on a missing key.
  nlohmann::ordered_json pip;
  for (const auto& c : report["caches"])
    if (c["name"] == "pip cache") pip = c;
  ASSERT_FALSE(pip.is_null()) << answer.text;
  std::vector<std::string> keys;
  for (const auto& item : pip.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"tool", "name", "path", "bytes", "disk_bytes", "shared_bytes",
                                      "newest", "cost", "in_use", "root", "root_id"}));
  EXPECT_EQ(pip["path"], root_ + "/.cache/pip");
  EXPECT_EQ(pip["bytes"], 12);
  // The root is the folder that the cache lies in, not the cache itself, so a cleanup can name
  // path and root as it does for a scan's results.
  EXPECT_EQ(pip["root"], root_ + "/.cache");
  std::lock_guard lock(emitter_->mutex_);
  ASSERT_FALSE(emitter_->events.empty());
  for (const auto& event : emitter_->events) {
    EXPECT_EQ(event.name, "scan-progress");
    EXPECT_EQ(event.phase, "size");
    EXPECT_NE(event.thread, std::this_thread::get_id());
  }
}

TEST_F(DispatcherTest, ScanOfAMissingRootRejectsWithTheEngineText) {
  // The arguments are well typed, so this refusal comes from the job and not from the decoding. It
  // therefore has to be awaited, and its text has no "invalid args" in front.
  const std::string missing = root_ + "/nope";
  const Got answer =
      await(call(dispatcher_, "scan", R"({"root":")" + missing + R"(","targets":["x"]})"));
  EXPECT_EQ(answer.outcome, Outcome::kRejected);
  EXPECT_EQ(answer.text, "目录不存在: " + missing);
}

TEST_F(DispatcherTest, ScanForARepositorysFolderRejectsWithTheEngineText) {
  // One refused name refuses the whole scan, even beside an allowed one: dist is not searched for
  // on its own.
  const Got answer =
      await(call(dispatcher_, "scan", R"({"root":")" + root_ + R"(","targets":["dist",".git"]})"));
  EXPECT_EQ(answer.outcome, Outcome::kRejected);
  EXPECT_EQ(answer.text,
            "cannot look for .git: a name may not be .git, .hg or .svn: a repository's history "
            "cannot be rebuilt");
}

// Why a scan failed reaches the emitter before the rejection is posted, so
// that the page, whose answers wait for the events queued before them, has
// it first.
TEST_F(DispatcherTest, AFailedScanSaysWhyInAnEventBeforeItRejects) {
  const std::string missing = root_ + "/nope";
  // The arguments of a failing scan and the event expected for it. The fields are code, path,
  // reason and text, in that order; for a refused name, path holds that name.
  struct Case {
    std::string args;
    engine::ScanError said;
  };
  const Case cases[] = {
      {R"({"root":")" + missing + R"(","targets":["x"]})",
       {"root_missing", missing, "", "目录不存在: " + missing}},
      {R"({"root":")" + root_ + R"(","targets":["dist",".git"]})",
       {"invalid_target", ".git", "",
        "cannot look for .git: a name may not be .git, .hg or .svn: a repository's history "
        "cannot be rebuilt"}},
  };
  for (const Case& c : cases) {
    std::vector<engine::ScanError> before_answer;
    auto answers = std::make_shared<std::vector<Got>>();
    // The sink takes the recorded errors at the moment of the answer, so before_answer holds just
    // what was emitted earlier. Emptying the list there lets the next case start from nothing and
    // expect exactly one error again.
    dispatcher_.call("scan", c.args, Answer([&, answers](Reply reply) {
                       std::lock_guard lock(emitter_->mutex_);
                       before_answer = emitter_->errors;
                       emitter_->errors.clear();
                       answers->push_back(
                           {outcome_of(reply), std::move(reply.text), std::this_thread::get_id()});
                     }));
    const Got answer = await(answers);
    EXPECT_EQ(answer.outcome, Outcome::kRejected);
    ASSERT_EQ(before_answer.size(), 1u) << c.args;
    const engine::ScanError& e = before_answer[0];
    // Tying the members compares the four fields in one check without an operator== for ScanError.
    EXPECT_EQ(std::tie(e.code, e.path, e.reason, e.text),
              std::tie(c.said.code, c.said.path, c.said.reason, c.said.text));
    // The event and the rejection carry the same words, so the page may show either.
    EXPECT_EQ(e.text, answer.text);
  }
}

TEST_F(DispatcherTest, TwoDeletionsRunTogetherAndEachGetsItsOwnReport) {
  write_file(fs::path(root_) / "one" / "node_modules" / "f", 7);
  write_file(fs::path(root_) / "two" / "target" / "a", 5);
  write_file(fs::path(root_) / "two" / "target" / "b", 6);

  // The real deletion, held back until both jobs are running at the same
  // time: if the dispatcher ran them one after the other, neither would see
  // the other arrive.
  std::mutex mutex;
  // Shared by the two deletion jobs: arrived is guarded by the mutex, while overlapped is atomic
  // because the test reads it later without that lock.
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> overlapped = 0;
  Jobs jobs = Jobs::engine_jobs();
  // `real` is copied when the lambda is created, before the assignment replaces the member.
  // Calling jobs.delete_dirs from inside instead would make the wrapper call itself.
  jobs.delete_dirs = [&, real = jobs.delete_dirs](
                         engine::EmitterPtr emitter, std::vector<std::string> paths,
                         std::optional<std::string> root, std::optional<std::string> root_id,
                         std::shared_ptr<const std::atomic<bool>> stop) {
    {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      // The wait lets go of the mutex, so the other job can come in and raise arrived to 2. Run
      // one after the other, the first would time out at arrived 1 without counting, and
      // overlapped could reach 1 at most. The value of 2 expected below needs both jobs inside at
      // once.
      if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; })) ++overlapped;
    }
    return real(std::move(emitter), std::move(paths), std::move(root), std::move(root_id),
                std::move(stop));
  };
  Dispatcher dispatcher(emitter_, loop_.poster(), jobs);

  const std::string one = root_ + "/one/node_modules";
  const std::string two = root_ + "/two/target";
  const std::string gone = root_ + "/never-there";
  auto first = call(dispatcher, "delete_dirs",
                    R"({"paths":[")" + one + R"("],"root":")" + root_ + R"(/one"})");
  // The second names the scan's root: its paths are removed only beneath it.
  auto second = call(dispatcher, "delete_dirs",
                     R"({"paths":[")" + two + R"(",")" + gone + R"("],"root":")" + root_ + R"("})");
  // The order of the two waits does not matter. While the loop runs for the first answer it may
  // deliver the second, which then already lies in its own vector.
  const Got a = await(first);
  const Got b = await(second);

  EXPECT_EQ(overlapped.load(), 2);
  EXPECT_EQ(a.outcome, Outcome::kResolved);
  // rfind with position 0 matches only at the start, so this is a starts-with check. The text is
  // compared up to freed_disk_bytes and no further, because the space a 7-byte file takes on disk
  // depends on the file system.
  EXPECT_EQ(
      a.text.rfind(R"({"freed_bytes":7,"ok":1,"failed":[],"cancelled":0,"freed_disk_bytes":)", 0),
      0u)
      << a.text;
  EXPECT_EQ(b.outcome, Outcome::kResolved);
  const auto report = nlohmann::json::parse(b.text);
  // The files a and b give 5 + 6 = 11 bytes. The path that was never there is listed as failed and
  // does not stop the folder before it from counting.
  EXPECT_EQ(report["freed_bytes"], 11);
  EXPECT_EQ(report["ok"], 1);
  ASSERT_EQ(report["failed"].size(), 1u);
  EXPECT_EQ(report["failed"][0]["path"], gone);
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(two));
  EXPECT_TRUE(fs::exists(root_ + "/one"));

  std::lock_guard lock(emitter_->mutex_);
  // One event for each path and not for each success: one from the first call and two from the
  // second, whose missing path is reported as well.
  EXPECT_EQ(emitter_->events.size(), 3u);
  for (const auto& event : emitter_->events) EXPECT_EQ(event.name, "delete-progress");
}

TEST_F(DispatcherTest, AJobThatThrowsRejectsItsCallAndNothingElse) {
  Jobs jobs = Jobs::engine_jobs();
  jobs.scan = [](engine::EmitterPtr, std::string root, std::vector<std::string>,
                 engine::ScanOptions) -> engine::Result<engine::ScanReport> {
    // An int has no what(), so the rejection can only speak of an unknown exception. The
    // runtime_error below it is the other branch, whose message is passed on.
    if (root == "other") throw 42;
    throw std::runtime_error("out of descriptors");
  };
  jobs.delete_dirs = [](engine::EmitterPtr, std::vector<std::string>, std::optional<std::string>,
                        std::optional<std::string>,
                        std::shared_ptr<const std::atomic<bool>>) -> engine::DeleteReport {
    throw std::bad_alloc();
  };
  Dispatcher dispatcher(emitter_, loop_.poster(), jobs);

  Got scan = await(call(dispatcher, "scan", R"({"root":"/","targets":[]})"));
  EXPECT_EQ(scan.outcome, Outcome::kRejected);
  EXPECT_EQ(scan.text, "scan job failed: out of descriptors");

  Got other = await(call(dispatcher, "scan", R"({"root":"other","targets":[]})"));
  EXPECT_EQ(other.text, "scan job failed: unknown exception");

  Got remove = await(call(dispatcher, "delete_dirs", R"({"paths":[],"root":"/"})"));
  EXPECT_EQ(remove.outcome, Outcome::kRejected);
  // The end of this text is what() of bad_alloc, which the standard library words, not the engine.
  EXPECT_EQ(remove.text, "delete_dirs job failed: std::bad_alloc");

  // The dispatcher still serves calls afterwards.
  EXPECT_EQ(call(dispatcher, "default_targets", "{}")->front().outcome, Outcome::kResolved);
  // A failure without a cause is said only by the rejection.
  std::lock_guard lock(emitter_->mutex_);
  // The scan jobs threw instead of returning an engine error with a cause, so there was nothing to
  // put into an error event.
  EXPECT_TRUE(emitter_->errors.empty());
}

// cancel_delete stops the running cleanup, which leaves the paths it had
// not begun and says how many, and answers after it; a scan running beside
// it goes on, and cancel_scan leaves the cleanups alone.
TEST_F(DispatcherTest, CancelDeleteStopsTheCleanupsAndNothingElse) {
  // With no cleanup running there is nothing to wait for, so the answer is given inside the call.
  auto idle = call(dispatcher_, "cancel_delete", "{}");
  ASSERT_EQ(idle->size(), 1u);
  EXPECT_EQ(idle->front().text, "null");

  write_file(fs::path(root_) / "a" / "node_modules" / "f", 3);
  write_file(fs::path(root_) / "b" / "node_modules" / "f", 4);
  // Both are written on job threads and read on the test's thread, hence atomic.
  std::atomic<int> started = 0;
  std::atomic<bool> scan_stopped = false;
  Jobs jobs = Jobs::engine_jobs();
  // The real cleanup, begun only once it was told to stop.
  jobs.delete_dirs = [&, real = jobs.delete_dirs](
                         engine::EmitterPtr emitter, std::vector<std::string> paths,
                         std::optional<std::string> root, std::optional<std::string> root_id,
                         std::shared_ptr<const std::atomic<bool>> stop) {
    ++started;
    // Bounds the wait, so a cancel that never reaches the job ends in a failed check below and not
    // in a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The real cleanup starts with the flag already set. It therefore begins neither of its two
    // paths, which gives the expected answer: cancelled 2, ok 0 and 0 bytes freed.
    return real(std::move(emitter), std::move(paths), std::move(root), std::move(root_id),
                std::move(stop));
  };
  jobs.scan = [&](engine::EmitterPtr, std::string, std::vector<std::string>,
                  engine::ScanOptions options) -> engine::Result<engine::ScanReport> {
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!options.stop->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Noted as the loop ends: true if the flag ended it, false if the deadline did.
    scan_stopped = options.stop->load();
    return engine::Result<engine::ScanReport>::success(engine::ScanReport{});
  };
  Dispatcher dispatcher(emitter_, loop_.poster(), jobs);
  // Filled by the sinks, which run on the test's thread, from call() or from the loop, so it needs
  // no lock.
  auto order = std::make_shared<std::vector<std::string>>();
  // Makes a call whose answer is noted under a name of the test's choosing, so that the order of
  // answers from different calls can be read off one list.
  const auto noted = [&](const std::string& name, std::string_view command,
                         const std::string& args) {
    dispatcher.call(command, args, Answer([order, name](Reply reply) {
                      order->push_back(name + " " + reply.text);
                    }));
  };
  noted("cleanup", "delete_dirs",
        R"({"paths":[")" + root_ + R"(/a/node_modules",")" + root_ +
            R"(/b/node_modules"],"root":")" + root_ + R"("})");
  noted("scan", "scan", R"({"root":"/","targets":[]})");
  // Both running (they post nothing until they end).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() != 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the jobs never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  noted("stop-cleanup", "cancel_delete", "{}");
  // Stops at two answers although three calls are open. The third is the scan, which must still be
  // running at this point.
  ASSERT_TRUE(loop_.run_until([&] { return order->size() == 2; }));
  EXPECT_EQ(
      order->at(0),
      R"(cleanup {"freed_bytes":0,"ok":0,"failed":[],"cancelled":2,"freed_disk_bytes":0,"busy":[]})");
  EXPECT_EQ(order->at(1), "stop-cleanup null");
  EXPECT_TRUE(fs::exists(root_ + "/a/node_modules/f"));
  EXPECT_TRUE(fs::exists(root_ + "/b/node_modules/f"));
  // The scan sets this only after leaving its wait, so false means that it was not stopped
  // together with the cleanup.
  EXPECT_FALSE(scan_stopped.load());
  noted("cancel", "cancel_scan", "{}");
  // Two more answers come after cancel_scan: the stopped scan's own at index 2, then the cancel's
  // at index 3.
  ASSERT_TRUE(loop_.run_until([&] { return order->size() == 4; }));
  EXPECT_TRUE(scan_stopped.load());
  EXPECT_EQ(order->at(3), "cancel null");
}

// Whether excluded folders exist, as the settings ask: `~` expanded as for a
// scan, a file or nothing is no folder, and bad arguments are refused.
TEST_F(DispatcherTest, FoldersExistSaysWhichPathsAreFolders) {
  fs::create_directories(fs::path(root_) / "code" / "vendor");
  write_file(fs::path(root_) / "code" / "file", 1);
  Dispatcher dispatcher(emitter_, loop_.poster(), Jobs::engine_jobs(), Desktop{.home = root_});
  const Got got = await(
      call(dispatcher, "folders_exist",
           R"({"paths":["~/code/vendor",")" + root_ + R"(/code/file","~/code/missing","~",""]})"));
  EXPECT_EQ(got.outcome, Outcome::kResolved);
  // One answer for each path, in the order asked: the folder is true, the file and the missing
  // path are false, `~` alone is the home folder itself and so true, and the empty path is false.
  EXPECT_EQ(got.text, "[true,false,false,true,false]");
  const Got bad = await(call(dispatcher, "folders_exist", R"({"paths":"~"})"));
  EXPECT_EQ(bad.outcome, Outcome::kRejected);
  EXPECT_EQ(bad.text,
            "invalid args `paths` for command `folders_exist`: invalid type: string \"~\", "
            "expected a sequence");
  // Built without a Desktop, so there is no home folder to put in place of `~`. The call is
  // refused instead of answering false, and the text quotes the path as it was written.
  Dispatcher homeless(emitter_, loop_.poster());
  EXPECT_EQ(await(call(homeless, "folders_exist", R"({"paths":["~/x"]})")).text,
            "the home folder is unknown, so ~/x names no folder");
}

TEST_F(DispatcherTest, CancelScanStopsEveryRunningScanAndAnswersOnceTheyHaveStopped) {
  // With no scan running it answers at once.
  auto idle = call(dispatcher_, "cancel_scan", "{}");
  ASSERT_EQ(idle->size(), 1u);
  EXPECT_EQ(idle->front().text, "null");

  // Scans that run until they are told to stop, noting what they were given.
  std::mutex mutex;
  // Copies of the options, kept after the jobs have returned so that the end of the test can
  // compare them.
  std::vector<engine::ScanOptions> given;
  Jobs jobs = Jobs::engine_jobs();
  jobs.scan = [&](engine::EmitterPtr, std::string, std::vector<std::string>,
                  engine::ScanOptions options) -> engine::Result<engine::ScanReport> {
    {
      std::lock_guard lock(mutex);
      given.push_back(options);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!options.stop->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine::ScanReport report;
    // The report says itself whether it was cut short. The call still resolves: a stopped scan is
    // a result, not an error.
    report.stopped = options.stop->load();
    return engine::Result<engine::ScanReport>::success(std::move(report));
  };
  Dispatcher dispatcher(emitter_, loop_.poster(), jobs);
  // The order in which the answers arrive.
  auto order = std::make_shared<std::vector<std::string>>();
  // The name picks both the command and its arguments: "cancel" stops the scans, "one" scans with
  // the bare minimum, and any other name scans with an excluded folder and skip_hidden set.
  const auto noted = [&](const std::string& name) {
    dispatcher.call(
        name == "cancel" ? "cancel_scan" : "scan",
        name == "cancel" ? "{}"
        : name == "one"  ? R"({"root":"/a","targets":[]})"
                         : R"({"root":"/b","targets":["x"],"exclude":["/b/v"],"skip_hidden":true})",
        Answer([order, name](Reply reply) { order->push_back(name + " " + reply.text); }));
  };
  noted("one");
  noted("two");
  // Both jobs running (they post nothing until they end).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The lock is taken anew in each round and released before the sleep; held throughout, it would
  // keep the jobs from noting their options and the count would never reach 2.
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (given.size() == 2) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the scans never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  noted("cancel");
  ASSERT_TRUE(loop_.run_until([&] { return order->size() == 3; }));
  // Both scans answer, as stopped, before the cancel does.
  EXPECT_EQ(order->at(2), "cancel null");
  // The two scans may finish in either order, so their answers are sorted by name. The cancel at
  // index 2 stays out of the sort, since its place is what has just been checked.
  std::sort(order->begin(), order->begin() + 2);
  EXPECT_EQ(order->at(0),
            R"(one {"dirs":[],"total_bytes":0,"total_count":0,"unreadable":0,"root_id":"",)"
            R"("stopped":true,"not_entered":0})");
  EXPECT_EQ(order->at(1),
            R"(two {"dirs":[],"total_bytes":0,"total_count":0,"unreadable":0,"root_id":"",)"
            R"("stopped":true,"not_entered":0})");
  // The new arguments reach the job only when given.
  std::lock_guard lock(mutex);
  // The jobs may have started in either order. Sorting by the number of excluded folders, 0 before
  // 1, makes given[0] the scan named "one".
  std::sort(given.begin(), given.end(),
            [](const auto& a, const auto& b) { return a.exclude.size() < b.exclude.size(); });
  EXPECT_TRUE(given[0].exclude.empty());
  EXPECT_FALSE(given[0].skip_hidden);
  EXPECT_EQ(given[1].exclude, std::vector<std::string>{"/b/v"});
  EXPECT_TRUE(given[1].skip_hidden);
  // Each scan has a stop flag of its own.
  EXPECT_NE(given[0].stop, given[1].stop);
}

// What the engine was handed, through jobs that only note it.
struct Handed {
  // Guards the three vectors, which the jobs fill on their own threads.
  std::mutex mutex;
  std::vector<std::string> scan_roots;
  std::vector<std::vector<std::string>> excludes;
  std::vector<std::optional<std::string>> delete_roots;
};

// Builds jobs that touch no files and succeed with empty reports. Each lambda holds a share of
// `handed`, so the notes outlive the test's own handle if need be. Only these two jobs are set; a
// test that calls another command has to supply its job, as the trash test does.
Jobs noting(const std::shared_ptr<Handed>& handed) {
  return Jobs{
      .scan = [handed](engine::EmitterPtr, std::string root, std::vector<std::string>,
                       engine::ScanOptions options) -> engine::Result<engine::ScanReport> {
        std::lock_guard lock(handed->mutex);
        handed->scan_roots.push_back(root);
        handed->excludes.push_back(options.exclude);
        return engine::Result<engine::ScanReport>::success(engine::ScanReport{});
      },
      .delete_dirs = [handed](engine::EmitterPtr, std::vector<std::string>,
                              std::optional<std::string> root, std::optional<std::string>,
                              std::shared_ptr<const std::atomic<bool>>) -> engine::DeleteReport {
        std::lock_guard lock(handed->mutex);
        handed->delete_roots.push_back(root);
        return engine::DeleteReport{};
      },
  };
}

TEST_F(DispatcherTest, TildeStandsForTheHomeFolderInRootsAndExcludedFolders) {
  // A home folder, a path as the user writes it, and the path the engine must receive.
  struct Case {
    std::string home;
    std::string written;
    std::string handed;
  };
  // Only a `~` at the very start, alone or followed by a slash, is replaced. In `~/a/~/b` the
  // first becomes /home/ann and the second stays, and `~/` keeps its slash, giving `/home/ann/`.
  const std::vector<Case> cases = {
      {"/home/ann", "~", "/home/ann"},
      {"/home/ann", "~/code", "/home/ann/code"},
      {"/home/ann", "~/", "/home/ann/"},
      {"/home/ann", "~/a/~/b", "/home/ann/a/~/b"},
      // A home that ends in a separator gets no second one.
      {"/", "~/code", "/code"},
      {"/home/ann/", "~/code", "/home/ann/code"},
      // Another user's home, and every other form, stay as written.
      {"/home/ann", "~bob/code", "~bob/code"},
      {"/home/ann", "~~", "~~"},
      {"/home/ann", "~\\code", "~\\code"},
      {"/home/ann", "code/~", "code/~"},
      {"/home/ann", "/srv/~", "/srv/~"},
      {"/home/ann", "", ""},
  };
  for (const Case& c : cases) {
    auto handed = std::make_shared<Handed>();
    // The home folder is given at construction, so each case needs a dispatcher of its own, and a
    // fresh `handed` keeps its notes apart from the last case's.
    Dispatcher dispatcher(emitter_, loop_.poster(), noting(handed), Desktop{.home = c.home});
    const nlohmann::json written = c.written;
    // dump() adds the quotes and the escapes. Written into the arguments by hand, `~\code` would
    // hold the sequence \c, which is not valid JSON.
    const std::string w = written.dump();
    EXPECT_EQ(await(call(dispatcher, "scan",
                         R"({"root":)" + w + R"(,"targets":[],"exclude":[)" + w + R"(,"/x"]})"))
                  .outcome,
              Outcome::kResolved);
    EXPECT_EQ(
        await(call(dispatcher, "delete_dirs", R"({"paths":["/p"],"root":)" + w + "}")).outcome,
        Outcome::kResolved);
    std::lock_guard lock(handed->mutex);
    EXPECT_EQ(handed->scan_roots, std::vector<std::string>{c.handed}) << c.home << " " << c.written;
    // Each excluded folder is expanded by itself: the first follows the same rule as the root, and
    // /x beside it passes through untouched.
    EXPECT_EQ(handed->excludes, (std::vector<std::vector<std::string>>{{c.handed, "/x"}}))
        << c.home << " " << c.written;
    // A cleanup's root has to expand just as the scan's does, or the paths that the scan reported
    // would not lie beneath it.
    EXPECT_EQ(handed->delete_roots, std::vector<std::optional<std::string>>{c.handed})
        << c.home << " " << c.written;
  }
}

TEST_F(DispatcherTest, ACleanupUnderTildeMatchesThePathsItsScanReported) {
  const std::string home = root_ + "/home";
  write_file(fs::path(home) / "code" / "web" / "node_modules" / "f", 9);
  write_file(fs::path(home) / "code" / "skip" / "node_modules" / "f", 4);
  Dispatcher dispatcher(emitter_, loop_.poster(), Jobs::engine_jobs(), Desktop{.home = home});

  const Got scan = await(call(dispatcher, "scan",
                              R"({"root":"~/code","targets":["node_modules"],)"
                              R"("exclude":["~/code/skip"]})"));
  ASSERT_EQ(scan.outcome, Outcome::kResolved) << scan.text;
  const auto report = nlohmann::json::parse(scan.text);
  ASSERT_EQ(report["dirs"].size(), 1u);
  const std::string found = report["dirs"][0]["path"];
  // The reported path is absolute although the scan was asked with `~`. The folder under skip is
  // left out, which shows that the exclusion was expanded too; it would have been a second result.
  EXPECT_EQ(found, home + "/code/web/node_modules");

  // The page sends back the root as the user wrote it, with the scan's id.
  const Got cleanup = await(call(dispatcher, "delete_dirs",
                                 R"({"paths":[")" + found + R"("],"root":"~/code","root_id":)" +
                                     report["root_id"].dump() + "}"));
  ASSERT_EQ(cleanup.outcome, Outcome::kResolved);
  EXPECT_EQ(cleanup.text.rfind(
                R"({"freed_bytes":9,"ok":1,"failed":[],"cancelled":0,"freed_disk_bytes":)", 0),
            0u)
      << cleanup.text;
  EXPECT_FALSE(fs::exists(found));
  // The cleanup took the one path it was given and left the excluded folder with its 4 bytes.
  EXPECT_TRUE(fs::exists(home + "/code/skip/node_modules/f"));
}

// trash_dirs takes a cleanup's arguments through the same checks as
// delete_dirs (a bad call starts no job; `~` in the root stands for the
// home folder), and its job moves the folders to the trash, answering with
// a deletion report that frees nothing.
TEST_F(DispatcherTest, TrashDirsIsACleanupThatMovesToTheTrash) {
  const std::string pre = "invalid args `paths` for command `trash_dirs`: ";
  for (const auto& [args, expected] : std::vector<std::pair<std::string, std::string>>{
           {"{}", pre + "command trash_dirs missing required key paths"},
           {R"({"paths":null})", pre + "invalid type: null, expected a sequence"},
           {R"({"paths":[],"root":7})",
            "invalid args `root` for command `trash_dirs`: invalid type: integer `7`, expected a "
            "string"},
       }) {
    // This refused call uses the fixture's real jobs, so a check that let it through would start
    // an actual move to the trash.
    auto answers = call(dispatcher_, "trash_dirs", args);
    ASSERT_EQ(answers->size(), 1u) << args;
    EXPECT_EQ(answers->front().outcome, Outcome::kRejected) << args;
    EXPECT_EQ(answers->front().text, expected) << args;
  }
  EXPECT_EQ(loop_.pending(), 0u);

  auto handed = std::make_shared<Handed>();
  Jobs jobs = noting(handed);
  // The two jobs have the same signature, so the noting deletion can stand in for the trash. The
  // root given to trash_dirs therefore turns up in delete_roots.
  jobs.trash_dirs = jobs.delete_dirs;
  Dispatcher noted(emitter_, loop_.poster(), std::move(jobs), Desktop{.home = "/home/ann"});
  EXPECT_EQ(await(call(noted, "trash_dirs", R"({"paths":["/p"],"root":"~/code"})")).outcome,
            Outcome::kResolved);
  {
    std::lock_guard lock(handed->mutex);
    EXPECT_EQ(handed->delete_roots, std::vector<std::optional<std::string>>{"/home/ann/code"});
  }

  const std::string home = root_ + "/home";
  const char* was = std::getenv("HOME");
  const std::string saved = was ? was : "";
  // Points the trash into the test's own folder, so the user's trash is not touched and TearDown
  // removes what was moved. The old value was copied first, since setenv may invalidate the
  // pointer.
  setenv("HOME", home.c_str(), 1);
  write_file(fs::path(root_) / "r" / "build" / "f", 4);
  const Got moved =
      await(call(dispatcher_, "trash_dirs",
                 R"({"paths":[")" + root_ + R"(/r/build"],"root":")" + root_ + R"(/r"})"));
  // A variable that was not set before is unset again, because an empty HOME is not the same as
  // none.
  if (was) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(moved.outcome, Outcome::kResolved);
  const auto report = nlohmann::json::parse(moved.text);
  EXPECT_EQ(report["ok"], 1) << moved.text;
  // The 4 bytes still take up space in the trash, so the move counts as a success that frees
  // nothing.
  EXPECT_EQ(report["freed_bytes"], 0);
  EXPECT_EQ(report["freed_disk_bytes"], 0);
  EXPECT_TRUE(report["failed"].empty());
  EXPECT_FALSE(fs::exists(root_ + "/r/build"));
  // The folder arrives whole under its own last name, build, with its file inside, at the place
  // the desktop's trash has below a home folder.
  EXPECT_TRUE(fs::exists(home + "/.local/share/Trash/files/build/f"));
  std::lock_guard lock(emitter_->mutex_);
  // A single event for the one path moved. The earlier call shared this emitter, but its noting
  // job emits nothing.
  ASSERT_EQ(emitter_->events.size(), 1u);
  EXPECT_EQ(emitter_->events[0].name, "delete-progress");
  EXPECT_EQ(emitter_->events[0].phase, "trash");
}

TEST_F(DispatcherTest, TildeWithTheHomeFolderUnknownIsRefusedBeforeAnyJob) {
  auto handed = std::make_shared<Handed>();
  // A home folder that is not known and one that is an empty string are treated alike. With the
  // empty one taken at its word, `~/code` would become /code.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    Dispatcher dispatcher(emitter_, loop_.poster(), noting(handed), Desktop{.home = home});
    // Each place where `~` can stand is tried: the scan's root, a later entry of the excluded
    // folders while the root is fine, and a cleanup's root.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"scan", R"({"root":"~/code","targets":[]})"},
        {"scan", R"({"root":"/srv","targets":[],"exclude":["/srv/a","~"]})"},
        {"delete_dirs", R"({"paths":["/p"],"root":"~/code"})"},
    };
    for (const auto& [command, args] : calls) {
      auto answers = call(dispatcher, command, args);
      ASSERT_EQ(answers->size(), 1u) << args;
      EXPECT_EQ(answers->front().outcome, Outcome::kRejected) << args;
      EXPECT_NE(answers->front().text.find("the home folder is unknown"), std::string::npos)
          << answers->front().text;
    }
    // A badly typed call still says what is wrong with it first.
    auto typed = call(dispatcher, "scan", R"({"root":"~"})");
    // Both faults are present, `~` without a home and no targets, and the missing key is the one
    // reported: the arguments are decoded in full before `~` is looked at.
    ASSERT_EQ(typed->size(), 1u);
    EXPECT_EQ(
        typed->front().text,
        "invalid args `targets` for command `scan`: command scan missing required key targets");
    EXPECT_EQ(loop_.pending(), 0u);
    // Forms that do not name the home folder still reach the engine.
    EXPECT_EQ(await(call(dispatcher, "scan", R"({"root":"~bob","targets":[]})")).outcome,
              Outcome::kResolved);
  }
  std::lock_guard lock(handed->mutex);
  // One "~bob" from each of the two rounds, which share `handed`. None of the refused calls left a
  // trace here.
  EXPECT_EQ(handed->scan_roots, (std::vector<std::string>{"~bob", "~bob"}));
  EXPECT_TRUE(handed->delete_roots.empty());
}

TEST_F(DispatcherTest, HomeFolderAnswersAtOnceWithTheHomeOrNull) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/home/ann", R"("/home/ann")"},
      {R"(C:\Users\Ann "A")", R"("C:\\Users\\Ann \"A\"")"},
      // Not UTF-8: shown with U+FFFD rather than failing.
      {"/home/\xff", "\"/home/\xEF\xBF\xBD\""},
      {std::nullopt, "null"},
  };
  // The answer is JSON, so a backslash and a quote in the home folder come back escaped, and an
  // unknown home is the bare null and not a string.
  for (const auto& [home, expected] : cases) {
    Dispatcher dispatcher(emitter_, loop_.poster(), Jobs::engine_jobs(), Desktop{.home = home});
    auto answers = call(dispatcher, "home_folder", "{}");
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ(answers->front().outcome, Outcome::kResolved);
    EXPECT_EQ(answers->front().text, expected);
  }
  // The command reads no arguments, so null in place of an object does no harm. The fixture's
  // dispatcher has no Desktop and therefore answers null.
  auto answers = call(dispatcher_, "home_folder", "null");
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ(answers->front().text, "null");
  EXPECT_EQ(loop_.pending(), 0u);
}

// Stands in for the file manager: notes what it was asked to show and
// answers from a thread of its own, as a real one may.
struct FakeLauncher {
  // Guards asked and error, because reveal may run on a different thread from the one that sets
  // and reads them.
  std::mutex mutex;
  std::vector<std::string> asked;
  std::optional<std::string> error;

  // Takes the shared pointer to itself so that the function it returns keeps the launcher alive
  // for as long as a dispatcher holds it.
  std::function<void(std::string, Revealed)> reveal(std::shared_ptr<FakeLauncher> self) {
    return [self](std::string path, Revealed done) {
      std::optional<std::string> error;
      {
        std::lock_guard lock(self->mutex);
        self->asked.push_back(path);
        error = self->error;
      }
      // The answer is given after the lock is released and on a new thread. The detached thread
      // owns copies of the callback and the error, so it needs nothing from this call, which may
      // have returned by then.
      std::thread([done = std::move(done), error] { done(error); }).detach();
    };
  }
};

TEST_F(DispatcherTest, RevealPathAsksTheLauncherAndAnswersOnTheUiThread) {
  auto launcher = std::make_shared<FakeLauncher>();
  Dispatcher dispatcher(emitter_, loop_.poster(), Jobs::engine_jobs(),
                        Desktop{.reveal = launcher->reveal(launcher)});

  auto answers = call(dispatcher, "reveal_path", R"({"path":"/home/ann/web/node_modules"})");
  // Empty even if the launcher's thread has already answered: the reply is posted to the loop, and
  // the loop does not run before await.
  EXPECT_TRUE(answers->empty()) << "answered only once the launcher has";
  const Got shown = await(answers);
  EXPECT_EQ(shown.outcome, Outcome::kResolved);
  EXPECT_EQ(shown.text, "null");
  EXPECT_EQ(shown.thread, std::this_thread::get_id());

  // The launcher's own failure is the call's rejection.
  launcher->error = "no file manager could be asked to show /srv/x: no handler";
  // The launcher's text becomes the rejection word for word, with nothing put in front.
  const Got failed = await(call(dispatcher, "reveal_path", R"({"path":"/srv/x"})"));
  EXPECT_EQ(failed.outcome, Outcome::kRejected);
  EXPECT_EQ(failed.text, "no file manager could be asked to show /srv/x: no handler");

  std::lock_guard lock(launcher->mutex);
  EXPECT_EQ(launcher->asked, (std::vector<std::string>{"/home/ann/web/node_modules", "/srv/x"}));
}

TEST_F(DispatcherTest, RevealPathRefusesWhatNoFileManagerShouldBeAskedFor) {
  auto launcher = std::make_shared<FakeLauncher>();
  // The home folder is known here, so the refusal of `~/code` below cannot come from a missing
  // home: this command does not expand `~` at all.
  Dispatcher dispatcher(emitter_, loop_.poster(), Jobs::engine_jobs(),
                        Desktop{.home = "/home/ann", .reveal = launcher->reveal(launcher)});
  const std::string pre = "invalid args `path` for command `reveal_path`: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", pre + "command reveal_path missing required key path"},
      {R"({"path":null})", pre + "invalid type: null, expected a string"},
      {R"({"path":["/a"]})", pre + "invalid type: sequence, expected a string"},
      {R"({"path":""})", "cannot show : not an absolute path"},
      {R"({"path":"code/web"})", "cannot show code/web: not an absolute path"},
      // Not expanded here: the page sends the paths a scan reported.
      {R"({"path":"~/code"})", "cannot show ~/code: not an absolute path"},
      {R"({"path":"C:\\code"})", R"(cannot show C:\code: not an absolute path)"},
      {R"({"path":"/home/ann/a\u0000b"})", "cannot show a path that holds a NUL character"},
  };
  // The type is checked first, then the path itself. A path with a NUL character is not quoted in
  // its refusal, unlike the relative ones.
  for (const auto& [args, expected] : cases) {
    auto answers = call(dispatcher, "reveal_path", args);
    ASSERT_EQ(answers->size(), 1u) << args;
    EXPECT_EQ(answers->front().outcome, Outcome::kRejected) << args;
    EXPECT_EQ(answers->front().text, expected) << args;
  }
  // Each refusal was given before the launcher was asked, so no thread of its own can be writing
  // here.
  EXPECT_TRUE(launcher->asked.empty());

  // A shell without a launcher refuses too, at once.
  auto none = call(dispatcher_, "reveal_path", R"({"path":"/srv/x"})");
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->front().outcome, Outcome::kRejected);
  EXPECT_EQ(none->front().text, "no file manager could be asked to show /srv/x");
  EXPECT_EQ(loop_.pending(), 0u);
}

}  // namespace
}  // namespace trovella::shell

namespace trovella::shell {
namespace {

// The row menu's keep: an empty mark in the folder's project folder, taken
// away again only while it is an empty file; a path checked as reveal_path
// checks one; never a mark beside anything but a real folder.
TEST_F(DispatcherTest, KeepProjectWritesAndRemovesOnlyTheProjectsMark) {
  write_file(fs::path(root_) / "web" / "node_modules" / "f", 3);
  const std::string folder = root_ + "/web/node_modules";
  // The mark lies beside the folder, in its parent, and not inside it: keeping web/node_modules
  // puts it into web.
  const fs::path mark = fs::path(root_) / "web" / ".trovella-keep";
  // Sends one keep (true) or stop keeping (false) and waits for the answer. The arguments are
  // built as JSON, so the path is escaped properly.
  const auto keep = [&](const std::string& path, bool on) {
    return await(
        call(dispatcher_, "keep_project", nlohmann::json{{"path", path}, {"keep", on}}.dump()));
  };

  Got kept = keep(folder, true);
  EXPECT_EQ(kept.outcome, Outcome::kResolved) << kept.text;
  // The answer is the mark's path as a JSON string, quotes included.
  EXPECT_EQ(kept.text, nlohmann::json(mark.string()).dump());
  EXPECT_EQ(kept.thread, std::this_thread::get_id());
  // symlink_status looks at the entry itself. With plain status a link to an empty file would pass
  // for the mark.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(mark)));
  EXPECT_EQ(fs::file_size(mark), 0u);
  EXPECT_EQ(keep(folder, true).outcome, Outcome::kResolved);  // already kept: left as it is
  EXPECT_EQ(keep(folder, false).outcome, Outcome::kResolved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(mark)));

  // What is not an empty regular file stays, and says so; a link is not
  // followed, nor is anything made through one.
  const fs::path target = fs::path(root_) / "target-file";
  // Deliberately empty: the link made to it below looks just like a valid mark to code that
  // follows links, and only a check of the link itself refuses it.
  write_file(target, 0);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // Three things that can stand where the mark would be: a link to an empty file, a folder, and a
  // regular file of 5 bytes. None of them may be removed.
  for (const Case& c : {Case{"link", [&] { fs::create_symlink(target, mark); }},
                        Case{"folder", [&] { fs::create_directory(mark); }},
                        Case{"written", [&] { write_file(mark, 5); }}}) {
    c.make();
    const Got refused = keep(folder, false);
    EXPECT_EQ(refused.outcome, Outcome::kRejected) << c.what;
    EXPECT_EQ(refused.text, "cannot stop keeping " + folder + ": " + mark.string() +
                                " is not an empty file, so it is left for you to remove")
        << c.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(mark))) << c.what;
    // Clears the place for the next case. It removes the link and not the file behind it, which
    // the check after the loop relies on.
    fs::remove_all(mark);
  }
  EXPECT_TRUE(fs::exists(target));
  // The loop has left no mark behind, so this is the case of nothing to remove. It is refused and
  // not taken as done, because the folder may still be kept by a mark elsewhere.
  const Got missing = keep(folder, false);
  EXPECT_EQ(missing.outcome, Outcome::kRejected);
  EXPECT_EQ(missing.text, "cannot stop keeping " + folder + ": " + mark.string() +
                              " is not there; the mark that keeps it lies inside it or further up");

  // Only beside a real folder: not a link to one, not a file, not a folder
  // that is gone; a project folder reached through a link is not opened.
  fs::create_directory_symlink(fs::path(root_) / "web", fs::path(root_) / "via");
  // This link lies in a real project folder but is itself no folder, while `via` is the opposite:
  // a real node_modules reached through a linked parent. Both have to be refused.
  fs::create_directory_symlink(fs::path(folder), fs::path(root_) / "web" / "linked");
  for (const std::string& path : {root_ + "/web/linked", root_ + "/web/node_modules/f",
                                  root_ + "/web/gone", root_ + "/via/node_modules"}) {
    const Got refused = keep(path, true);
    EXPECT_EQ(refused.outcome, Outcome::kRejected) << path;
    // Just the beginning is compared, since the reason after it differs from path to path.
    EXPECT_EQ(refused.text.rfind("cannot keep " + path + ": ", 0), 0u) << refused.text;
    EXPECT_FALSE(fs::exists(fs::symlink_status(mark))) << path;
  }
  // For the path that ends in the file f, the parent is node_modules, so a mark made for it would
  // lie there and escape the check in the loop, which looks in web.
  EXPECT_FALSE(fs::exists(fs::path(root_) / "web" / "node_modules" / ".trovella-keep"));

  const std::string pre = "invalid args `path` for command `keep_project`: ";
  for (const auto& [args, expected] : std::vector<std::pair<std::string, std::string>>{
           {"{}", pre + "command keep_project missing required key path"},
           {R"({"path":"code/web","keep":true})", "cannot keep code/web: not an absolute path"},
           {R"({"path":"~/code","keep":true})", "cannot keep ~/code: not an absolute path"},
           {R"({"path":"/a\u0000b","keep":true})",
            "cannot keep a path that holds a NUL character"}}) {
    auto answers = call(dispatcher_, "keep_project", args);
    // Asserted without running the loop: these are refused inside the call, before a job could
    // look at the disk.
    ASSERT_EQ(answers->size(), 1u) << args;
    EXPECT_EQ(answers->front().outcome, Outcome::kRejected) << args;
    EXPECT_EQ(answers->front().text, expected) << args;
  }
}

}  // namespace
}  // namespace trovella::shell

namespace trovella::shell {
namespace {

// The page's cleanups are recorded in the history as the command line's
// are, and `history` sums it; a history that cannot be kept never fails the
// cleanup: its answer carries the warning.
TEST_F(DispatcherTest, PageCleanupsAreRecordedAndSummed) {
  const std::string state = root_ + "/state";
  // The history folder does not exist yet. The first sum is then zero with an empty warning, so
  // having no history is not an error.
  Dispatcher dispatcher(emitter_, loop_.poster(), Jobs::engine_jobs(), Desktop{.history = state});
  const Got none = await(call(dispatcher, "history", "{}"));
  EXPECT_EQ(none.text, R"({"freed_bytes":0,"cleanups":0,"warning":""})");

  // Makes a project with a node_modules of the given size and deletes it through the page's
  // command, so each call should add one entry of that many bytes.
  const auto cleanup = [&](const std::string& project, std::size_t bytes) {
    write_file(fs::path(root_) / "code" / project / "node_modules" / "f", bytes);
    const std::string path = root_ + "/code/" + project + "/node_modules";
    return await(call(dispatcher, "delete_dirs",
                      nlohmann::json{{"paths", {path}}, {"root", root_ + "/code"}}.dump()));
  };
  const Got first = cleanup("a", 7);
  ASSERT_EQ(first.outcome, Outcome::kResolved) << first.text;
  // When the cleanup was recorded the key is missing altogether, not present and empty.
  EXPECT_FALSE(nlohmann::json::parse(first.text).contains("history_warning"));
  ASSERT_EQ(cleanup("b", 5).outcome, Outcome::kResolved);
  const Got sum = await(call(dispatcher, "history", "{}"));
  EXPECT_EQ(sum.outcome, Outcome::kResolved);
  // Two cleanups of 7 and 5 bytes: 12 freed in 2.
  EXPECT_EQ(sum.text, R"({"freed_bytes":12,"cleanups":2,"warning":""})");
  std::ifstream in(state + "/history.jsonl");
  std::string line;
  // One entry to a line, the oldest first, so the first line is the cleanup of project a with its
  // 7 bytes.
  ASSERT_TRUE(std::getline(in, line));
  const auto entry = nlohmann::json::parse(line);
  EXPECT_EQ(entry["root"], root_ + "/code");
  EXPECT_EQ(entry["paths"], nlohmann::json::array({root_ + "/code/a/node_modules"}));
  EXPECT_EQ(entry["freed_bytes"], 7);

  // A link in its place: neither followed nor replaced; the cleanup goes on.
  const std::string target = root_ + "/elsewhere";
  write_file(target, 3);
  fs::remove(state + "/history.jsonl");
  // The link points to a file that exists and can be written, so following it would succeed
  // quietly and change that file.
  fs::create_symlink(target, state + "/history.jsonl");
  const Got linked = cleanup("c", 4);
  ASSERT_EQ(linked.outcome, Outcome::kResolved);
  const auto report = nlohmann::json::parse(linked.text);
  // The folder was deleted and counts as such; the trouble with the history appears only in the
  // warning. The wording is that of ELOOP, number 40 on Linux, which open gives for a link it is
  // told not to follow.
  EXPECT_EQ(report["ok"], 1);
  EXPECT_EQ(report["history_warning"], "cannot record the cleanup in " + state +
                                           "/history.jsonl: Too many levels of symbolic links (os "
                                           "error 40)");
  // Still 3 bytes, so the entry was not appended through the link.
  EXPECT_EQ(fs::file_size(target), 3u);
  // Reading refuses the link as well, and says so in the warning instead of summing up the
  // contents of some other file.
  const Got unreadable = await(call(dispatcher, "history", "{}"));
  EXPECT_EQ(
      nlohmann::json::parse(unreadable.text)["warning"],
      "cannot read " + state + "/history.jsonl: Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace trovella::shell
