// A reusable growing text buffer: appenders for characters, strings and formatted text; reset keeps the capacity,
// so one buffer serves many texts without reallocating.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace ziv::string {

class StringBuffer {
 public:
  StringBuffer() = default;
  explicit StringBuffer(size_t initial_capacity) { text_.reserve(initial_capacity); }

  void Reset() { text_.clear(); }
  void Append(char c) { text_.push_back(c); }
  void Append(std::string_view text) { text_.append(text); }
  template <typename... Args>
  void AppendFormat(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
  }

  size_t length() const { return text_.size(); }
  std::string_view view() const { return text_; }
  std::string to_string() const { return text_; }
  // Moves the text out; the buffer is left empty.
  std::string to_string_and_reset() {
    std::string text = std::move(text_);
    text_.clear();
    return text;
  }

 private:
  std::string text_;
};

}  // namespace ziv::string
