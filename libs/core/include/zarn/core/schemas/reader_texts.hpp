#pragma once
// Texts that every reader of declared types shares, for readers that walk a type's descriptor.

#include <span>
#include <string>
#include <string_view>

#include "zarn/core/schemas/schema.hpp"

namespace zarn::core::schemas {

// A text met where it was not wanted: "string \"a\\tb\"", other control characters as \u{1f}.
std::string found_string_word(std::string_view s);
// A spelling that names no variant: "unknown variant `x`, expected `A` or `B`".
std::string unknown_variant_message(std::string_view name, std::span<const Variant> variants);

}  // namespace zarn::core::schemas
