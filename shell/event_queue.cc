/*
 * Events become JSON text on the pushing thread, wait in one mutex-guarded queue and leave it on
 * the UI thread, joined into batches. A push to a ready page asks for a turn only if none is
 * pending, and scheduled_ stays set until deliver_batch leaves nothing for another turn. Flushing
 * skips that wait, which is how an answer gets its events delivered ahead of it.
 */
#include "shell/event_queue.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace trovella::shell {

EventQueue::EventQueue(std::string secret, RunScript run_script, Schedule schedule, Form form)
    : secret_(std::move(secret)),
      run_script_(std::move(run_script)),
      schedule_(std::move(schedule)),
      form_(form) {}

bool EventQueue::push(std::string_view name, std::string_view payload_json) {
  if (closed_.load(std::memory_order_acquire)) return false;
  // Made on the emitting thread, so the UI thread only joins texts.
  std::string item = "[";
  // Invalid UTF-8 in the name becomes U+FFFD instead of throwing; the payload is pasted in
  // unparsed, so it must already be valid JSON.
  item += nlohmann::json(std::string(name))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  item += ',';
  item += payload_json;
  item += ']';
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(item));
  if (ready_ && !scheduled_) schedule_locked();
  return true;
}

void EventQueue::set_ready(bool ready) {
  std::lock_guard lock(mutex_);
  ready_ = ready;
  if (ready_ && !scheduled_ && !queue_.empty()) schedule_locked();
}

bool EventQueue::deliver_batch() {
  std::deque<std::string> batch;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    if (ready_) {
      const auto n = static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxBatch));
      std::move(queue_.begin(), queue_.begin() + n, std::back_inserter(batch));
      queue_.erase(queue_.begin(), queue_.begin() + n);
      // With 4500 events queued, turns take 2000, 2000 and 500; the first two return true and keep
      // scheduled_ set.
      more = !queue_.empty();
    }
    // A push from now on schedules anew.
    if (!more) scheduled_ = false;
  }
  run_batch(batch, batch.size());
  return more;
}

void EventQueue::flush() {
  std::deque<std::string> all;
  {
    std::lock_guard lock(mutex_);
    if (!ready_) return;
    // Swapping lets the scripts run without the lock, so pushes need not wait for them. A turn
    // already scheduled then finds an empty queue and just clears scheduled_.
    all.swap(queue_);
  }
  while (!all.empty()) run_batch(all, std::min(all.size(), kMaxBatch));
}

Answer EventQueue::answer_after_events(Answer answer) {
  // A Sink is copied; the answer is not.
  return Answer([this, answer = std::make_shared<Answer>(std::move(answer))](Reply reply) {
    // The wrapped answer holds a bare `this`, so the queue must outlive it.
    flush();
    answer->send(std::move(reply));
  });
}

void EventQueue::close() {
  closed_.store(true, std::memory_order_release);
}

void EventQueue::schedule_locked() {
  scheduled_ = true;
  schedule_();
}

// Takes the first `count` items off `items` and runs them as one script.
void EventQueue::run_batch(std::deque<std::string>& items, std::size_t count) {
  const auto end = items.begin() + static_cast<std::ptrdiff_t>(count);
  std::string script =
      form_ == Form::kScript
          ? "window.__trovella_deliver&&window.__trovella_deliver('" + secret_ + "',["
          : "{\"secret\":\"" + secret_ + "\",\"events\":[";
  for (auto it = items.begin(); it != end; ++it) {
    if (it != items.begin()) script += ',';
    script += *it;
  }
  script += form_ == Form::kScript ? "]);" : "]}";
  items.erase(items.begin(), end);
  // An empty batch runs nothing, and one taken before close() is dropped here.
  if (count != 0 && !closed_.load(std::memory_order_acquire)) run_script_(script);
}

}  // namespace trovella::shell
