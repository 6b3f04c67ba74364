/*
 * Words the errors for numbers outside their type's range and later inserts where the number
 * stood. The path grows from the inside out: each call puts its segment in front, so callers must
 * add the innermost field first. Messages that do not begin with the shared head are left
 * unchanged.
 */
#include "zarn/core/json/range_error.hpp"

#include <limits>

#include "zarn/core/json/text.hpp"

namespace zarn::core::json {
namespace {

// Both message builders start with this text and path_offset recognises their messages by it.
constexpr std::string_view kHead = "invalid value: number `";
constexpr std::string_view kAt = " at `";

// Where the path goes (just after the number's closing backtick), or npos for another message.
std::size_t path_offset(const std::string& message) {
  if (!message.starts_with(kHead)) return std::string::npos;
  const std::size_t end = message.find('`', kHead.size());
  return end == std::string::npos ? end : end + 1;
}

void prefix_path(std::string& message, const std::string& segment) {
  const std::size_t at = path_offset(message);
  if (at == std::string::npos) return;
  // The first segment opens the " at `...`" part; later ones go inside it.
  if (message.compare(at, kAt.size(), kAt) != 0) {
    message.insert(at, std::string(kAt) + segment + "`");
    return;
  }
  const std::size_t path = at + kAt.size();
  // What follows is joined with a dot unless it is an element's brackets: "joints[0].kp".
  const bool dot = message[path] != '[';
  message.insert(path, dot ? segment + "." : segment);
}

}  // namespace

std::string float_range_message(std::string_view number_text, std::string_view kind) {
  // Any kind other than "f32" gets the limits of double.
  const std::string max = kind == "f32" ? format_f32(std::numeric_limits<float>::max())
                                        : format_f64(std::numeric_limits<double>::max());
  return std::string(kHead) + std::string(number_text) + "`, expected " + std::string(kind) +
         " (a finite value from -" + max + " to " + max + ")";
}

// A signed min and an unsigned max together cover both the lowest int64 and the highest uint64.
std::string integer_range_message(std::string_view number_text, std::string_view kind, std::int64_t min,
                                  std::uint64_t max) {
  return std::string(kHead) + std::string(number_text) + "`, expected " + std::string(kind) + " (an integer from " +
         std::to_string(min) + " to " + std::to_string(max) + ")";
}

// Adding field kp, then element 0, then field joints gives kp, [0].kp and joints[0].kp.
void prefix_field_path(std::string& message, std::string_view key) { prefix_path(message, std::string(key)); }

void prefix_element_path(std::string& message, std::size_t index) {
  prefix_path(message, "[" + std::to_string(index) + "]");
}

}  // namespace zarn::core::json
