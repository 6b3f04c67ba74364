#include "grammar/values.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <type_traits>

namespace zarn::cli::grammar {
namespace {

// from_chars takes no leading '+', which people do type.
std::string_view drop_plus(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

template <class F>
std::expected<F, std::string> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  text = drop_plus(text);
  F value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::unexpected(std::string("invalid float literal"));
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes an infinity and too small (nearly) zero, as with a float literal; the caller's check decides.
    const std::string copy(text);
    if constexpr (std::is_same_v<F, float>) return std::strtof(copy.c_str(), nullptr);
    else return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc{}) return std::unexpected(std::string("invalid float literal"));
  return value;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  text = drop_plus(text);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string("number too large to fit in target type"));
  }
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

std::expected<float, std::string> parse_f32(std::string_view text) { return parse_float<float>(text); }
std::expected<double, std::string> parse_f64(std::string_view text) { return parse_float<double>(text); }

std::expected<void, std::string> parse_ip(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1) return {};
  return std::unexpected(std::string("invalid IP address syntax"));
}

}  // namespace zarn::cli::grammar
