/*
 * Decides whether a recorded tactile bag is fit to use, and renders text for error messages.
 * Validation runs as a chain that stops at the first failure: schema, tactile dimensions, array
 * lengths against the frame count, then the values themselves. The quoting function keeps stray
 * bytes and control characters from the bag out of the message, and the schema check uses it
 * because that string comes from the bag. Nothing here changes the bag or keeps state between
 * calls.
 */
#include "zarn/tactile_calibrator/bag.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace zarn::tactile_calibrator {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 if none is valid there.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so two bytes, and 0xE2 >> 4
  // is 0xE, so three. A continuation byte such as 0x80 matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

Result<void> invalid(std::string message) { return std::unexpected(TactileCalibratorError::invalid_bag(std::move(message))); }

}  // namespace

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    const char c = text[i];
    // A byte that starts no sequence is shown as hex, 0xFF becoming \xff. Advancing by just one
    // byte lets the scan pick up again at the next character.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

// A bag with zero frames and empty arrays passes, so callers that need data must check for it
// themselves.
Result<void> validate_tactile_bag(const TactileBag& bag) {
  if (bag.schema != kBagSchema) return invalid(fmt::format("bag schema {} != {}", quoted_for_message(bag.schema), kBagSchema));
  if (bag.rows != kTactileRows || bag.cols != kTactileCols) {
    return invalid(fmt::format("bag tactile dims {}x{} != expected {}x{}; re-record with current firmware/SDK", bag.rows,
                               bag.cols, kTactileRows, kTactileCols));
  }
  const std::uint64_t frames = bag.frames;
  // The lengths are settled before any value is looked at, so later code can index all three
  // arrays by frame.
  if (bag.t.size() != frames) return invalid(fmt::format("t len {} != frames {}", bag.t.size(), frames));
  if (bag.qpos.size() != frames * kJointCount) {
    return invalid(fmt::format("qpos len {} != frames*{} = {}", bag.qpos.size(), kJointCount, frames * kJointCount));
  }
  if (bag.pressure.size() != frames * kTactilePixels) {
    return invalid(
        fmt::format("pressure len {} != frames*{} = {}", bag.pressure.size(), kTactilePixels, frames * kTactilePixels));
  }
  if (!std::all_of(bag.t.begin(), bag.t.end(), [](double v) { return std::isfinite(v); })) {
    return invalid("timestamp contains NaN or infinity");
  }
  // The predicate marks a bad pair, so finding none means success. Times 1, 2, 2 fail at the
  // second pair because 2 > 2 is false.
  if (std::adjacent_find(bag.t.begin(), bag.t.end(), [](double a, double b) { return !(b > a); }) != bag.t.end()) {
    return invalid("timestamps must be strictly increasing (no duplicates or reversal)");
  }
  if (!std::all_of(bag.qpos.begin(), bag.qpos.end(), [](double v) { return std::isfinite(v); })) {
    return invalid("qpos contains NaN or infinity");
  }
  // Unlike qpos and the timestamps, pressure may hold NaN; only infinities are refused. Code that
  // uses the pressure values must allow for NaN.
  if (std::any_of(bag.pressure.begin(), bag.pressure.end(), [](float v) { return std::isinf(v); })) {
    return invalid("pressure contains infinity");
  }
  return {};
}

}  // namespace zarn::tactile_calibrator
