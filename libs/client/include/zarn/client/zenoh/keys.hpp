#pragma once
// The key expressions of every exchange about a device: "zarn/<sn>/...", <sn> being the serial
// number after sanitize_key_segment (the formatters take it already sanitised).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::client::zenoh {

inline constexpr std::string_view kDeviceScanKeyExpr = "zarn/*/@alive";

std::string sanitize_key_segment(std::string_view text);

std::string resource_key_expr(std::string_view sn, std::string_view path);
std::string capability_key_expr(std::string_view sn);
std::string alive_key_expr(std::string_view sn);
std::string time_sync_key_expr(std::string_view sn);
std::string status_key_expr(std::string_view sn);
std::string node_scan_key_expr(std::string_view sn);
std::string node_key_expr(std::string_view sn, std::uint32_t priority);

// The serial segment of "zarn/<sn>/@alive" (a view into key), or none.
std::optional<std::string_view> serial_from_alive_key(std::string_view key);
// The priority of "zarn/<sn>/@node/<priority>", or none.
std::optional<std::uint32_t> node_priority_from_key(std::string_view key);
// The port on which a hand whose firmware speaks Zenoh answers.
inline constexpr std::uint16_t kZenohDefaultPort = 7447;
// Whether the endpoint names UDP port 7447 ("udp/" prefix optional).
bool is_default_zenoh_udp_endpoint(std::optional<std::string_view> endpoint);

enum class TransportKind : std::uint8_t { Usb, Udp, Zenoh, CppNative };
std::string_view to_string(TransportKind k);

}  // namespace zarn::client::zenoh
