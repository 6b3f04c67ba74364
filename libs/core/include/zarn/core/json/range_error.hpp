#pragma once
// A number beyond the finite range of the float field that receives it. Read as an infinity it would be written
// back as null, which no reader takes, so every reader refuses it. Unlike the readers' other errors, this one names
// where the field stands ("orientation.w", "joints[3]"): each record and sequence it passes on the way up puts its
// field or element in front of the path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::core::json {

// "invalid value: number `<text>`, expected <kind> (a finite value from -<max> to <max>)" for kind "f32" or "f64".
std::string float_range_message(std::string_view number_text, std::string_view kind);
// "invalid value: number `<text>`, expected <kind> (an integer from <min> to <max>)": a number that is no integer of
// the field's width (too large, too small, or with a fraction). It names its path as the float's does.
std::string integer_range_message(std::string_view number_text, std::string_view kind, std::int64_t min,
                                  std::uint64_t max);

// When `message` is a float_range_message, puts the field `key` (or the element `index`) in front of the path it
// names, adding " at `<path>`" after the number the first time; any other message is left as it is.
void prefix_field_path(std::string& message, std::string_view key);
void prefix_element_path(std::string& message, std::size_t index);

}  // namespace zarn::core::json
