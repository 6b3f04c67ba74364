#include "zarn/client/zenoh/keys.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace zarn::client::zenoh {
namespace {

constexpr std::string_view kRoot = "zarn";

std::vector<std::string_view> split(std::string_view key) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(key.substr(start));
      return out;
    }
    out.push_back(key.substr(start, slash - start));
    start = slash + 1;
  }
}

// An optional '+', then one or more decimal digits, within max.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

std::string device_key(std::string_view sn, std::string_view rest) { return fmt::format("{}/{}/{}", kRoot, sn, rest); }

}  // namespace

std::string sanitize_key_segment(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

std::string resource_key_expr(std::string_view sn, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return device_key(sn, path);
}
std::string capability_key_expr(std::string_view sn) { return device_key(sn, "@capability"); }
std::string alive_key_expr(std::string_view sn) { return device_key(sn, "@alive"); }
std::string time_sync_key_expr(std::string_view sn) { return device_key(sn, "@time_sync"); }
std::string status_key_expr(std::string_view sn) { return device_key(sn, "@status"); }
std::string node_scan_key_expr(std::string_view sn) { return device_key(sn, "@node/*"); }
std::string node_key_expr(std::string_view sn, std::uint32_t priority) {
  return device_key(sn, fmt::format("@node/{}", priority));
}

std::optional<std::string_view> serial_from_alive_key(std::string_view key) {
  auto parts = split(key);
  if (parts.size() != 3 || parts[0] != kRoot || parts[2] != "@alive") return std::nullopt;
  return parts[1];
}

std::optional<std::uint32_t> node_priority_from_key(std::string_view key) {
  auto parts = split(key);
  if (parts.size() != 4 || parts[0] != kRoot || parts[2] != "@node") return std::nullopt;
  auto v = parse_unsigned(parts[3], std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool is_default_zenoh_udp_endpoint(std::optional<std::string_view> endpoint) {
  if (!endpoint) return false;
  std::string_view text = *endpoint;
  if (text.starts_with("udp/")) text.remove_prefix(4);
  if (text.find('/') != std::string_view::npos) return false;
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = parse_unsigned(text.substr(colon + 1), std::numeric_limits<std::uint16_t>::max());
  return port && *port == kZenohDefaultPort;
}

std::string_view to_string(TransportKind k) {
  switch (k) {
    case TransportKind::Usb: return "USB";
    case TransportKind::Udp: return "UDP";
    case TransportKind::Zenoh: return "Zenoh";
    case TransportKind::CppNative: return "CppNative";
  }
  return "";
}

}  // namespace zarn::client::zenoh
