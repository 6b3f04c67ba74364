#pragma once
// Small map and fold steps that other parts of the SDK use to build what they collect: texts from bytes and
// names, tagged pairs, TOML float arrays, and the largest, smallest or summed number of a list. The routines over
// a caller's own element type take a projection, so they need nothing of that type but what they read.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/sdk/params/value.hpp"

namespace zarn::sdk {

// "name: value" per pair, appended in order.
void format_key_value_lines(std::span<const std::pair<std::string, std::uint64_t>> pairs,
                            std::vector<std::string>& out);

// Each byte in decimal, zero-padded to at least two digits (7 -> "07", 123 -> "123"), appended in order.
void bytes_to_two_digit_texts(std::span<const std::uint8_t> bytes, std::vector<std::string>& out);

// The IMU-mount parameter names of each part: "imu_mount.palm.b_palm_planted" for exactly "palm", else
// "imu_mount.<name>.{r_dh_imu,r_rx_imu}" (the braces are part of the text).
void imu_mount_key_patterns(std::span<const std::string> parts, std::vector<std::string>& out);

// 0 "thumb" ... 4 "pinky"; the callers pass only 0 to 4.
void finger_indices_to_names(std::span<const std::size_t> indices, std::vector<std::string>& out);

// The x, y and z of each vector as TOML floats, appended to the array being built.
void flatten_vectors_to_toml_floats(std::span<const std::array<double, 3>> vectors, ParamArray& out);

// The bytes with a-z turned into A-Z; every other byte (those of UTF-8 characters too) copied as it is.
void ascii_uppercase_into(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

// (0, item) per item, appended in order.
template <class T>
void wrap_as_zero_tagged_pairs(std::span<const T> items, std::vector<std::pair<std::uint64_t, T>>& out) {
  for (const auto& item : items) out.emplace_back(0, item);
}

// The largest (smallest) of `start` and the first members of the pairs.
inline std::uint64_t max_first_index(std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
                                     std::uint64_t start) {
  for (const auto& p : pairs) start = std::max(start, p.first);
  return start;
}
inline std::uint64_t min_first_index(std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs,
                                     std::uint64_t start) {
  for (const auto& p : pairs) start = std::min(start, p.first);
  return start;
}

// The largest of `start` and each item's counter, as `counter` reads it.
template <std::ranges::input_range R, class Counter>
std::uint64_t max_item_counter(R&& items, std::uint64_t start, Counter counter) {
  for (const auto& item : items) start = std::max(start, static_cast<std::uint64_t>(std::invoke(counter, item)));
  return start;
}

// `start` plus the amount of every record whose key is at most `limit`.
template <std::ranges::input_range R, class Amount, class Key>
std::uint64_t sum_counts_up_to(R&& records, std::uint64_t limit, std::uint64_t start, Amount amount, Key key) {
  for (const auto& r : records) {
    if (static_cast<std::uint64_t>(std::invoke(key, r)) <= limit) start += std::invoke(amount, r);
  }
  return start;
}

// The value each item carries after its tag, as `payload` reads it, appended in order.
template <std::ranges::input_range R, class Payload, class Out>
void collect_item_payloads(R&& items, Payload payload, std::vector<Out>& out) {
  for (const auto& item : items) out.push_back(std::invoke(payload, item));
}

}  // namespace zarn::sdk
