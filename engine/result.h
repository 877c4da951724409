// A value or an error text: how the engine reports failure without throwing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace trovella::engine {

// What a failure is about, beside its text, for a reader that words it
// itself: a stable code, the path it concerns, and the code of why ("" when
// the code says all).
struct Cause {
  std::string code;
  std::string path;
  std::string reason;
};

template <class T>
class [[nodiscard]] Result final {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(std::string error, std::optional<Cause> cause = std::nullopt) {
    return Result(std::in_place_index<1>, Failure{std::move(error), std::move(cause)});
  }

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  [[nodiscard]] T& value() { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const { return std::get<0>(state_); }
  [[nodiscard]] const std::string& error() const { return std::get<1>(state_).text; }
  // The failure's cause, when it has one.
  [[nodiscard]] const std::optional<Cause>& cause() const { return std::get<1>(state_).cause; }

 private:
  struct Failure {
    std::string text;
    std::optional<Cause> cause;
  };

  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}

  std::variant<T, Failure> state_;
};

}  // namespace trovella::engine
