/*
 * Collects one NetFact per network interface, in the order getifaddrs first names them. The
 * address list is merged by interface name first; a second pass then adds the MTU by ioctl and
 * prefers the sysfs byte counters over those from the list. Problems with a single value leave a
 * default in that field and do not stop the collection. shorten_mac stands apart and works on text
 * alone.
 */
#include "zarn/doctor/collector/network.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "diagnosis/text.hpp"

namespace zarn::doctor {
namespace {

unsigned prefix_length(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  std::size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  unsigned bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += static_cast<unsigned>(std::popcount(bytes[i]));
  return bits;
}

std::optional<std::string> address_text(const ifaddrs* ifa) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = ifa->ifa_addr->sa_family;
  const void* where = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
  if (inet_ntop(family, where, text, sizeof text) == nullptr) return std::nullopt;
  return fmt::format("{}/{}", text, prefix_length(ifa->ifa_netmask));
}

std::string mac_text(const sockaddr_ll* ll) {
  std::string out;
  // sll_halen is the length the kernel reports, while sll_addr has room for 8 bytes, hence the
  // second bound. A length of 0 gives an empty text.
  for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", ll->sll_addr[i]);
  }
  return out;
}

// Returns 0 when the MTU cannot be found out, including when no socket could be opened.
std::uint64_t mtu_of(int sock, const std::string& name) {
  // IFNAMSIZ counts the terminating zero, so a name must be shorter than that. The copy below
  // leaves the terminator out and relies on req being zeroed.
  if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  if (::ioctl(sock, SIOCGIFMTU, &req) != 0) return 0;
  return static_cast<std::uint64_t>(req.ifr_mtu);
}

// The kernel's 64-bit byte counter of the interface; none where sysfs does not have it. The link statistics of
// getifaddrs are 32-bit and wrap every 4 GiB, so they serve only as the fallback.
std::optional<std::uint64_t> sysfs_counter(const std::string& name, const char* counter) {
  // The name becomes one component of a path, so names that would lead to another directory are
  // refused.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  std::ifstream in("/sys/class/net/" + name + "/statistics/" + counter);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

}  // namespace

std::vector<NetFact> collect_network_interfaces() {
  ifaddrs* list = nullptr;
  // On failure the caller gets an empty list, the same as for a host without interfaces.
  if (::getifaddrs(&list) != 0) return {};
  std::vector<NetFact> out;
  // getifaddrs returns one entry per address, so an interface with a MAC, an IPv4 and an IPv6
  // address appears three times and must end up in one NetFact. The returned reference is valid
  // only until the next call, which may grow out and move its elements.
  const auto entry = [&](const char* name) -> NetFact& {
    for (auto& nic : out) {
      if (nic.interface == name) return nic;
    }
    return out.emplace_back(NetFact{.interface = name});
  };
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetFact& nic = entry(ifa->ifa_name);
    // Checked after entry(), so that an interface without any address is still listed.
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      nic.mac_address = mac_text(reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr));
      // Only for AF_PACKET entries does ifa_data point to link statistics; it may be null.
      if (const auto* stats = static_cast<const rtnl_link_stats*>(ifa->ifa_data)) {
        nic.received_bytes = stats->rx_bytes;
        nic.transmitted_bytes = stats->tx_bytes;
      }
    } else if (family == AF_INET || family == AF_INET6) {
      if (auto text = address_text(ifa)) nic.addresses.push_back(std::move(*text));
    }
  }
  ::freeifaddrs(list);
  // The socket serves only as a handle for the MTU ioctl; nothing is sent. If it cannot be opened,
  // mtu_of sees the negative descriptor and every MTU is 0.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto& nic : out) {
    nic.mtu = mtu_of(sock, nic.interface);
    nic.received_bytes = sysfs_counter(nic.interface, "rx_bytes").value_or(nic.received_bytes);
    nic.transmitted_bytes = sysfs_counter(nic.interface, "tx_bytes").value_or(nic.transmitted_bytes);
  }
  if (sock >= 0) ::close(sock);
  return out;
}

// Keeps the first three octets in upper case and zeroes the rest: "3c:22:fb:0a:1b:2c" becomes
// "3C:22:FB:00:00:00". Text that is not six parts of two characters comes back unchanged; whether
// the characters are hex digits is not checked.
std::string shorten_mac(std::string_view mac) {
  std::vector<std::string_view> parts;
  // The part is stored before the test for a missing colon, so the last one is included and an
  // empty text yields one empty part.
  for (std::size_t start = 0;;) {
    const auto colon = mac.find(':', start);
    parts.push_back(mac.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 6) return std::string(mac);
  for (const auto p : parts) {
    if (p.size() != 2) return std::string(mac);
  }
  return fmt::format("{}:{}:{}:00:00:00", ascii_upper(parts[0]), ascii_upper(parts[1]), ascii_upper(parts[2]));
}

}  // namespace zarn::doctor
