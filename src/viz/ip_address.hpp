#pragma once
// An IPv4 or IPv6 address, as `viz` serves the viewer on one: parsed from and written as text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::cli::viz {

class IpAddress {
 public:
  // Dotted IPv4 or IPv6 text (no brackets, no zone); nullopt for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);

  bool is_v6() const { return v6_; }
  // 0.0.0.0 or ::
  bool is_unspecified() const;
  // 127.0.0.0/8 or ::1
  bool is_loopback() const;
  // The bytes in network order: the first 4 of an IPv4 address.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // Dotted IPv4, or IPv6 in its shortest form.
  std::string text() const;
  // As the host of a URL: IPv6 in square brackets.
  std::string url_host() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace zarn::cli::viz
