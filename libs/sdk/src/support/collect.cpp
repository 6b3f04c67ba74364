#include "zarn/sdk/support/collect.hpp"

#include <fmt/format.h>

namespace zarn::sdk {

void format_key_value_lines(std::span<const std::pair<std::string, std::uint64_t>> pairs,
                            std::vector<std::string>& out) {
  for (const auto& [name, value] : pairs) out.push_back(fmt::format("{}: {}", name, value));
}

void bytes_to_two_digit_texts(std::span<const std::uint8_t> bytes, std::vector<std::string>& out) {
  for (std::uint8_t b : bytes) out.push_back(fmt::format("{:02}", b));
}

void imu_mount_key_patterns(std::span<const std::string> parts, std::vector<std::string>& out) {
  for (const auto& part : parts) {
    out.push_back(part == "palm" ? std::string("imu_mount.palm.b_palm_planted")
                                 : "imu_mount." + part + ".{r_dh_imu,r_rx_imu}");
  }
}

void finger_indices_to_names(std::span<const std::size_t> indices, std::vector<std::string>& out) {
  static constexpr std::string_view kNames[] = {"thumb", "index", "middle", "ring", "pinky"};
  for (std::size_t i : indices) out.push_back(i < std::size(kNames) ? std::string(kNames[i]) : std::to_string(i));
}

void flatten_vectors_to_toml_floats(std::span<const std::array<double, 3>> vectors, ParamArray& out) {
  for (const auto& v : vectors) {
    for (double x : v) out.emplace_back(x);
  }
}

void ascii_uppercase_into(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  for (std::uint8_t b : bytes) out.push_back(b >= 'a' && b <= 'z' ? static_cast<std::uint8_t>(b - 'a' + 'A') : b);
}

}  // namespace zarn::sdk
