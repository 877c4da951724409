// A value or an error text: how the engine reports failure without throwing.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace trovella::engine {

template <class T>
class [[nodiscard]] Result final {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(std::string error) {
    return Result(std::in_place_index<1>, std::move(error));
  }

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  [[nodiscard]] T& value() { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const { return std::get<0>(state_); }
  [[nodiscard]] const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}

  std::variant<T, std::string> state_;
};

}  // namespace trovella::engine
