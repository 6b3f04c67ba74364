/*
 * Turns what a caller typed into values the connect path can use, without opening any connection.
 * classify_address picks a route from the text alone, using the two inet_pton checks and
 * parse_port, and refuses each form it cannot route with a message naming the accepted one.
 * client_options translates the SDK's timing settings into the client's. The other helpers check
 * an alias, choose the role byte and rewrite a serial. No state is shared, so the calls need no
 * order.
 */
#include "zarn/sdk/manager/target.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <chrono>

namespace zarn::sdk {
namespace {

bool is_ipv4(const std::string& h) {
  in_addr a{};
  return inet_pton(AF_INET, h.c_str(), &a) == 1;
}
bool is_ipv6(const std::string& h) {
  in6_addr a{};
  return inet_pton(AF_INET6, h.c_str(), &a) == 1;
}

}  // namespace

// The first broken rule is the one reported: "a/b.c" is refused for its '/', not its '.'.
std::expected<void, SdkError> validate_device_name(std::string_view name) {
  std::string reason;
  if (name.empty()) {
    reason = "device name cannot be empty";
  } else if (name.find('/') != std::string_view::npos) {
    reason = "device name cannot contain '/' character";
  } else if (name.find('.') != std::string_view::npos) {
    reason = "device name cannot contain '.' character";
  } else {
    return {};
  }
  return std::unexpected(SdkError::invalid_device_name(std::string(name), std::move(reason)));
}

std::expected<client::ConnectOptions, SdkError> client_options(const SdkConnectOptions& o) {
  client::ConnectOptions c;
  c.auto_time_sync_interval = std::chrono::seconds(30);
  // One base period for the first try and one for each retry: a base of 200 ms with 3 retries
  // gives 800 ms. Both operands are widened first, so the sum and product are computed in 64 bits.
  c.request_timeout_ms =
      static_cast<std::uint64_t>(o.timing_base_ms) * (static_cast<std::uint64_t>(o.timing_retries) + 1);
  c.max_retries = o.timing_retries;
  c.heartbeat_interval_ms = o.zenoh_lease_step_ms;
  c.session_timeout_count = o.zenoh_lease_steps;
  std::optional<std::chrono::nanoseconds> interval;
  if (o.auto_time_sync_interval_ms) interval = std::chrono::milliseconds(*o.auto_time_sync_interval_ms);
  auto checked = client::set_auto_time_sync_interval(std::move(c), interval);
  if (!checked) return std::unexpected(SdkError(std::move(checked.error())));
  return std::move(*checked);
}

// attach_only wins: access_role is then ignored, whatever it holds.
std::uint8_t role_byte(const SdkConnectOptions& o) { return o.attach_only ? 2 : o.access_role; }

// "AB.1" becomes "AB_1". The mapping cannot be reversed, as "AB_1" maps to itself.
std::string key_safe_serial(std::string_view sn) {
  std::string out(sn);
  for (auto& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // from_chars takes no plus sign, so one is dropped here: "+7447" gives 7447, while "++7447" is
  // still refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses trailing characters, as in "74x"; a value above 65535 comes back as an
  // error in ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The order of the tests matters. A bare IPv6 address holds colons, so it must be caught before
// the port split, which would read "fe80::1" as port 1.
std::expected<AddressRoute, SdkError> classify_address(std::string_view a, bool attach_only) {
  if (a.starts_with(kNativeHandPrefix)) {
    if (attach_only) {
      return std::unexpected(
          SdkError::unsupported_operation("attach-only connections require a shared Zenoh device target"));
    }
    return AddressRoute{AddressRoute::Kind::Native, std::string(a.substr(kNativeHandPrefix.size()))};
  }
  std::string h(a);
  // Brackets are stripped only for the check, so "[::1]" without a port is recognised as IPv6 too.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const bool v4 = is_ipv4(h);
  if (v4 || is_ipv6(h)) {
    const std::string example = v4 ? h + ":7447" : "[" + h + "]:7447";
    return std::unexpected(SdkError::unsupported_operation("connecting by address requires a port, e.g. \"" + example +
                                                           "\" — got \"" + std::string(a) + "\""));
  }
  if (a.find('/') != std::string_view::npos) {
    return std::unexpected(
        SdkError::unsupported_operation("Direct USB path connection not yet supported. Use scan() + connect by SN."));
  }
  // Neither a device path nor host:port: most likely a typo, answered as the address it should have been.
  if (a.find(':') == std::string_view::npos) {
    return std::unexpected(SdkError::invalid_config("invalid address \"" + std::string(a) +
                                                    "\": expected IP:PORT or a serial device path such as /dev/ttyACM0"));
  }
  // The last colon is used, so "[::1]:7447" yields "7447". A port that does not parse compares
  // unequal and leaves the route Direct; the host part is not checked here.
  const auto port = parse_port(a.substr(a.rfind(':') + 1));
  return AddressRoute{port == kZenohPort ? AddressRoute::Kind::Zenoh : AddressRoute::Kind::Direct, {}};
}

}  // namespace zarn::sdk
