#pragma once
// Readers of the typed values of the grammar. On failure they return the reason that the parse error shows.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarn::cli::grammar {

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
std::expected<float, std::string> parse_f32(std::string_view text);
std::expected<double, std::string> parse_f64(std::string_view text);
// Accepts an IPv4 or IPv6 address in its usual text form (no host names, no ports).
std::expected<void, std::string> parse_ip(std::string_view text);

}  // namespace zarn::cli::grammar
