// A list of names in one buffer; portable, on the seam's path types alone.
#pragma once

#include <cstddef>
#include <iterator>

#include "engine/platform/fs.h"

namespace trovella::platform {

// Names kept in one contiguous buffer, each followed by a NUL: a walk holds
// a listing's subdirectories, or the names from a start down to a
// directory, at the cost of their bytes and without an allocation per name,
// which counts when a tree has millions of them. No name holds a NUL.
class NameList final {
 public:
  // Walks the names in the order they were added. Invalidated when the list
  // changes or moves; a walk that outlives either keeps a Cursor instead.
  class Iterator final {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PathView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = PathView;

    Iterator() = default;
    [[nodiscard]] PathView operator*() const { return PathView(at_); }
    Iterator& operator++() {
      at_ += PathView(at_).size() + 1;
      return *this;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    friend class NameList;
    explicit Iterator(const PathString::value_type* at) : at_(at) {}
    const PathString::value_type* at_ = nullptr;
  };

  // A place in the list as an offset, which survives the list being moved
  // (a walk's stack of levels grows and moves them).
  struct Cursor {
    std::size_t offset = 0;
  };

  void push_back(PathView name) {
    buffer_.append(name);
    buffer_.push_back(PathString::value_type{0});
    ++size_;
  }
  void clear() {
    buffer_.clear();
    size_ = 0;
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // The last name; the list must not be empty.
  [[nodiscard]] PathView back() const {
    const PathView all(buffer_.data(), buffer_.size() - 1);
    const std::size_t cut = all.rfind(PathString::value_type{0});
    return cut == PathView::npos ? all : all.substr(cut + 1);
  }

  [[nodiscard]] Iterator begin() const { return Iterator(buffer_.data()); }
  [[nodiscard]] Iterator end() const { return Iterator(buffer_.data() + buffer_.size()); }

  // The name at `cursor`, moving it on to the next; false past the last.
  [[nodiscard]] bool next(Cursor& cursor, PathView& name) const {
    if (cursor.offset >= buffer_.size()) return false;
    name = PathView(buffer_.data() + cursor.offset);
    cursor.offset += name.size() + 1;
    return true;
  }

 private:
  PathString buffer_;  // the names, each followed by a NUL
  std::size_t size_ = 0;
};

}  // namespace trovella::platform
