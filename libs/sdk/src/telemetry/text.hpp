#pragma once
// Small text rules shared by the telemetry modules.

#include <string>
#include <string_view>

namespace zarn::sdk::telemetry {

bool valid_utf8(std::string_view text);

// Trims the characters with the Unicode White_Space property from both ends (the text must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

std::string lower_hex(const unsigned char* bytes, std::size_t size);

}  // namespace zarn::sdk::telemetry
