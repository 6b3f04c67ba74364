#pragma once
// What a connect asks the SDK manager for: the target, the connection name and the options, with the rules
// that turn them into the client's terms.
//
//   auto opts = client_options(SdkConnectOptions{});        // 30 s time sync, 4000 ms time-out, 3 retries
//   validate_device_name("cli.1");                           // InvalidDeviceName: cannot contain '.'
//   classify_address("192.168.1.10");                        // UnsupportedOperation: requires a port

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zarn/client/device/connect_options.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/handedness.hpp"

namespace zarn::sdk {

// A hand on the native USB driver: a serial number (absent: any hand) and the caller's flag byte.
struct NativeTarget {
  std::optional<std::string> sn;
  std::uint8_t flag = 0;
  friend bool operator==(const NativeTarget&, const NativeTarget&) = default;
};

struct ConnectTarget {
  struct Sn {
    std::string sn;
  };
  // "ip:port", "[ipv6]:port", a Zenoh address on 7447, or the native prefix and a hand selector.
  struct Address {
    std::string address;
  };
  struct Handedness {
    sdk::Handedness side = sdk::Handedness::Left;
  };
  std::variant<Sn, Address, NativeTarget, Handedness> value;

  static ConnectTarget by_sn(std::string sn) { return {Sn{std::move(sn)}}; }
  static ConnectTarget by_address(std::string a) { return {Address{std::move(a)}}; }
  static ConnectTarget by_handedness(sdk::Handedness h) { return {Handedness{h}}; }
  static ConnectTarget native(NativeTarget t) { return {std::move(t)}; }
};

struct SdkConnectOptions {
  std::optional<std::uint64_t> auto_time_sync_interval_ms = 30000;
  std::optional<std::string> zenoh_endpoint;
  std::uint16_t timing_base_ms = 1000;
  std::uint16_t timing_retries = 3;
  std::uint16_t zenoh_lease_step_ms = 1000;
  bool share_via_zenoh = true;
  bool attach_only = false;
  std::uint8_t access_role = 0;
  std::uint8_t zenoh_lease_steps = 3;
  friend bool operator==(const SdkConnectOptions&, const SdkConnectOptions&) = default;
};

inline constexpr std::string_view kNativeHandPrefix = "usb:0483:2000:";
inline constexpr std::uint16_t kZenohPort = 7447;

// InvalidDeviceName unless the name is non-empty and holds neither '/' nor '.' ('/' is tested first).
std::expected<void, SdkError> validate_device_name(std::string_view name);

// The client's options for every connection of one connect: time-out base x (retries + 1), the retries, the
// lease step and count, then the automatic time-sync interval through the client's validating setter
// (InvalidConfig for zero or under 100 ms).
std::expected<client::ConnectOptions, SdkError> client_options(const SdkConnectOptions& options);

// 2 for an attach-only connect, else the options' role.
std::uint8_t role_byte(const SdkConnectOptions& options);

// Every '.' replaced by '_': how a serial number appears in keys of the publish/subscribe layer.
std::string key_safe_serial(std::string_view sn);

// How an `Address` target is reached.
struct AddressRoute {
  enum class Kind : std::uint8_t { Native, Zenoh, Direct };
  Kind kind = Kind::Direct;
  std::string native_sn;  // Native: the text after the prefix
};
// The address rules in order: the native prefix; an IP without port (refused with an example); a text without
// ':' or with '/' (a serial device path, refused); then the port after the last ':' (7447: Zenoh, else direct;
// an unparsable port is direct too). `attach_only` refuses the native route.
std::expected<AddressRoute, SdkError> classify_address(std::string_view address, bool attach_only);

// A u16 in decimal with one optional leading '+'; nothing for anything else (a lone sign, overflow, other text).
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace zarn::sdk
