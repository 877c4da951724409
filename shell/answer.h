// The answer to one message of the page, carried from the backend that
// received it through the bridge host and the event queue to the command that
// answers it. One type for all of them, so that "at most once" is kept in one
// place: a page's promise settles once, and WebKit's reply must not be given
// twice.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace trovella::shell {

// What goes back to the page for one message: a string (a call's result as
// JSON text, or the chosen folder), null (the picker was cancelled), or a
// rejection with its plain text.
struct Reply {
  enum class Kind { kValue, kNull, kError };
  Kind kind = Kind::kNull;
  std::string text;

  static Reply value(std::string text) { return {Kind::kValue, std::move(text)}; }
  static Reply null() { return {Kind::kNull, {}}; }
  static Reply error(std::string text) { return {Kind::kError, std::move(text)}; }
  bool operator==(const Reply&) const = default;
};

// Move-only; the first reply goes to the sink and later ones are ignored.
// Destroyed (or overwritten) unanswered, it answers nothing: it may die on any
// thread, or as the window goes, where the sink must not run. Whoever holds
// one answers it; a default-constructed or moved-from one answers nothing.
class Answer final {
 public:
  // Takes the one reply, on the thread that answers (the UI thread, for the
  // backends' sinks).
  using Sink = std::function<void(Reply)>;

  Answer() = default;
  explicit Answer(Sink sink) : sink_(std::make_unique<Sink>(std::move(sink))) {}

  void send(Reply reply) {
    // Taken before it runs, so an answer given from inside the sink is a
    // second one.
    const std::unique_ptr<Sink> sink = std::move(sink_);
    if (sink && *sink) (*sink)(std::move(reply));
  }
  // `json`: a compact JSON text; `text`: what the page's promise rejects with.
  void resolve(std::string json) { send(Reply::value(std::move(json))); }
  void reject(std::string text) { send(Reply::error(std::move(text))); }

  // Whether a reply is still to come through this one.
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  // A unique_ptr, whose moved-from state is defined, keeps the moves
  // defaulted and a moved-from answer silent.
  std::unique_ptr<Sink> sink_;
};

}  // namespace trovella::shell
