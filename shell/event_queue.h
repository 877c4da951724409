// Events on their way from the engine's threads to the page, for every
// web-view backend. Knows no GTK or WebView2: a backend hands in how to run a
// script in the page and how to ask its UI loop for a later turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/answer.h"

namespace trovella::shell {

class EventQueue final {
 public:
  // One script per batch is far cheaper than one per event, and an uncapped
  // batch freezes the page while it runs: a few thousand per turn keeps
  // calls answered in milliseconds during a flood.
  static constexpr std::size_t kMaxBatch = 2000;

  // Runs a script in the page (or posts a web message: Form). UI thread.
  using RunScript = std::function<void(const std::string& script)>;
  // Asks the UI loop to call deliver_batch() on a later turn, a short while
  // from now. Any thread; called under the queue's lock, so it must not call
  // back into the queue. Called once per wait, not once per event.
  using Schedule = std::function<void()>;

  // How a batch reaches the page.
  enum class Form {
    // A script calling the bridge's window.__trovella_deliver.
    kScript,
    // A web message {"secret":...,"events":[...]} for the bridge's listener
    // (WebView2): the channel the answers take, so that nothing reorders
    // events and answers.
    kWebMessage,
  };

  // `run_script` gets each batch in the given form.
  EventQueue(std::string secret, RunScript run_script, Schedule schedule,
             Form form = Form::kScript);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Any thread; never blocks on the page. `payload_json` is the event's
  // JSON. False once closed.
  bool push(std::string_view name, std::string_view payload_json);

  // UI thread from here on.

  // Whether the page's document is there to take scripts: false from the
  // start of a load until it has committed, so that nothing runs in the
  // outgoing document. Events wait meanwhile.
  void set_ready(bool ready);

  // Delivers the next batch (at most kMaxBatch, oldest first). True when
  // more wait: the caller calls again on a later turn, without a new
  // schedule.
  bool deliver_batch();

  // Delivers everything queued so far, now, in batches of at most kMaxBatch.
  // Nothing when the page is not ready.
  void flush();

  // Wraps a call's answer so that every event queued before the answer
  // reaches the page first: the page never sees progress after the result
  // of the job that made it.
  [[nodiscard]] Answer answer_after_events(Answer answer);

  // From now on nothing is queued or delivered. Any thread.
  void close();

 private:
  void schedule_locked();
  void run_batch(std::deque<std::string>& items, std::size_t count);

  const std::string secret_;
  const RunScript run_script_;
  const Schedule schedule_;
  const Form form_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::deque<std::string> queue_;  // each item: [eventName,payload]
  bool scheduled_ = false;
  bool ready_ = false;
};

}  // namespace trovella::shell
