#pragma once
// A small XML pull tokenizer for rewriting documents in place: every event keeps its exact bytes,
// text is not trimmed, empty elements are told apart from start/end pairs, and end tags must match
// their start tags. It checks structure only; attributes are read on demand (`attr_value`).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::gauge::xml {

struct Event {
  enum class Kind : std::uint8_t { Start, Empty, End, Text, Other };  // Other: declarations, comments, CDATA
  Kind kind = Kind::Text;
  std::string_view raw;   // the exact bytes of the event
  std::string_view name;  // element name of Start, Empty and End
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  // The next event, nothing at the end of a well-formed input, or the reason it is not well-formed.
  std::expected<std::optional<Event>, std::string> next();

 private:
  std::expected<std::optional<Event>, std::string> markup();
  std::string at(std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// The raw value of the first attribute of that name in a start or empty tag (entities not expanded,
// invalid UTF-8 replaced by U+FFFD). Malformed attributes are skipped.
std::optional<std::string> attr_value(std::string_view tag, std::string_view name);

// Text made safe for an attribute value in double quotes.
std::string escape(std::string_view value);

// Whether the bytes are valid UTF-8; `error` gets the offset of the first fault.
bool valid_utf8(std::string_view bytes, std::string* error = nullptr);

// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zarn::gauge::xml
