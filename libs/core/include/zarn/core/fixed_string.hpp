#pragma once
// A text with its capacity in bytes fixed at compile time; capability records keep theirs inline.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zarn/core/postcard.hpp"

namespace zarn::core {

template <std::size_t Capacity>
class FixedString {
 public:
  static constexpr std::size_t capacity() { return Capacity; }

  FixedString() = default;

  // Replaces the text when it fits; returns false and changes nothing otherwise.
  bool assign(std::string_view text) {
    if (text.size() > Capacity) return false;
    for (std::size_t i = 0; i < text.size(); ++i) chars_[i] = text[i];
    size_ = text.size();
    return true;
  }

  std::string_view view() const { return {chars_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const FixedString& a, const FixedString& b) { return a.view() == b.view(); }

  // Postcard form: a text (varint length, UTF-8 bytes); a longer text does not decode.
  friend void write_postcard(PostcardWriter& w, const FixedString& s) { w.put_str(s.view()); }
  friend bool read_postcard(PostcardReader& r, FixedString& s) {
    const std::size_t start = r.offset();
    std::string_view text;
    if (!r.get_str(text)) return false;
    if (!s.assign(text)) return r.fail_at(PostcardErrorKind::DeserializeTextTooLong, start);
    return true;
  }

 private:
  std::array<char, Capacity> chars_{};
  std::size_t size_ = 0;
};

}  // namespace zarn::core
