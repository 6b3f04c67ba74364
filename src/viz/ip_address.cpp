/*
 * Holds an address of either family in one 16-byte array with a family flag, and leaves text
 * conversion to the platform's inet_pton and inet_ntop.
 */
#include "viz/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zarn::cli::viz {

// IPv4 is tried first, and the IPv6 flag is set only for the second attempt. The copy into a
// string supplies the terminating null that inet_pton needs.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes_.data()) == 1) return a;
  a.v6_ = true;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) == 1) return a;
  return std::nullopt;
}

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddress a;
  std::ranges::copy(bytes, a.bytes_.begin());
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddress a;
  a.v6_ = true;
  a.bytes_ = bytes;
  return a;
}

// An IPv4 address leaves its last 12 bytes zero, so one test over all 16 serves both families.
bool IpAddress::is_unspecified() const { return std::ranges::all_of(bytes_, [](std::uint8_t b) { return b == 0; }); }

bool IpAddress::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  return std::all_of(bytes_.begin(), bytes_.end() - 1, [](std::uint8_t b) { return b == 0; }) && bytes_[15] == 1;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string IpAddress::url_host() const { return v6_ ? "[" + text() + "]" : text(); }

}  // namespace zarn::cli::viz
