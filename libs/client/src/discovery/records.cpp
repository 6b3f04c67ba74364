#include "zarn/client/discovery/records.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;

// A serial number as it appears in a key segment: '.' becomes '_', so both spellings name one device.
std::string serial_key(std::string_view sn) {
  std::string out(sn);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

bool is_zenoh_address(std::string_view address) { return address.starts_with(kZenohAddressPrefix); }

std::string_view host_part(std::string_view address) { return address.substr(0, address.find(':')); }

// Where the device is reached: the address its reply announces, else the reply's source. Any host
// on the network can answer a broadcast, so an announced address is believed only for the host the
// reply came from; another host's address keeps the announced port on the source's host.
std::string device_address(const DecodedDiscoverReply& reply, std::string_view source) {
  if (!reply.address) return std::string(source);
  const std::string_view announced_host = host_part(*reply.address);
  const std::string_view source_host = source.substr(0, source.rfind(':'));
  if (announced_host == source_host) return *reply.address;
  std::string address = fmt::format("{}{}", source_host, reply.address->substr(announced_host.size()));
  log::debug(kDiscoveryLogTarget, "UDP scan: reply from {} announces {}; using {}", source, *reply.address, address);
  return address;
}

}  // namespace

DiscoveryRecord serial_port_record(std::string path, std::optional<std::string> sn) {
  return {std::move(path), std::move(sn), std::nullopt, TransportKind::Usb, DeviceType::Unknown};
}

DiscoveryRecord udp_record(std::string address, std::string local_ip) {
  return {std::move(address), std::nullopt, std::move(local_ip), TransportKind::Udp, DeviceType::Unknown};
}

DiscoveryRecord zenoh_udp_record(std::string address, std::string sn, std::string local_ip) {
  return {std::move(address), std::move(sn), std::move(local_ip), TransportKind::Zenoh, DeviceType::Unknown};
}

DiscoveryRecord zenoh_record(std::string sn) {
  std::string address = std::string(kZenohAddressPrefix) + sn;
  return {std::move(address), std::move(sn), std::nullopt, TransportKind::Zenoh, DeviceType::Unknown};
}

bool same_subnet24(std::string_view a, std::string_view b) {
  const auto parts = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
      const auto dot = s.find('.', start);
      out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  };
  const auto pa = parts(a);
  const auto pb = parts(b);
  return pa.size() == 4 && pb.size() == 4 && std::equal(pa.begin(), pa.begin() + 3, pb.begin());
}

bool is_zenoh_reachable(std::uint16_t device_type, std::array<std::uint8_t, 3> firmware,
                        std::optional<std::uint16_t> port) {
  const bool old_firmware = firmware[0] < 2 || (firmware[0] == 2 && firmware[1] < 7);
  return device_type != static_cast<std::uint16_t>(DeviceType::Zg1Glove) && old_firmware && port == 7447;
}

std::optional<std::uint16_t> address_port(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string_view text = colon == std::string_view::npos ? address : address.substr(colon + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

DiscoveryRecord udp_reply_record(const DecodedDiscoverReply& reply, std::string_view source,
                                 const std::string& local_ip) {
  std::string address = device_address(reply, source);
  DiscoveryRecord rec;
  if (is_zenoh_reachable(reply.device_type, reply.firmware_version, address_port(address))) {
    log::debug(kDiscoveryLogTarget, "UDP scan: found ZENOH device at {} - SN: {} (local_ip: {})", address, reply.sn,
               local_ip);
    rec = zenoh_udp_record(std::move(address), reply.sn, local_ip);
  } else {
    log::debug(kDiscoveryLogTarget, "UDP scan: found device at {} - SN: {} (local_ip: {})", address, reply.sn,
               local_ip);
    rec = udp_record(std::move(address), local_ip);
    rec.sn = reply.sn;
  }
  rec.device_type = device_type_of(reply.device_type);
  return rec;
}

void merge_interface_records(std::vector<DiscoveryRecord>& overall, std::vector<DiscoveryRecord> interface_records) {
  for (auto& n : interface_records) {
    auto e = n.sn ? std::find_if(overall.begin(), overall.end(), [&](const DiscoveryRecord& o) { return o.sn == n.sn; })
                  : overall.end();
    if (e == overall.end()) {
      overall.push_back(std::move(n));
      continue;
    }
    const std::string_view device_host = host_part(n.address);
    const bool n_near = n.local_ip && same_subnet24(*n.local_ip, device_host);
    const bool e_near = e->local_ip && same_subnet24(*e->local_ip, device_host);
    if (n_near && !e_near) {
      log::debug(kDiscoveryLogTarget, "Replacing device {} local_addr: {} -> {} (same subnet preferred)", *n.sn,
                 optional_debug(e->local_ip), optional_debug(n.local_ip));
      *e = std::move(n);
    }
  }
}

std::vector<DiscoveryRecord> dedupe_discovered(std::vector<DiscoveryRecord> records) {
  std::vector<DiscoveryRecord> out;
  std::vector<std::string> keys;  // keys[i]: the key of out[i], empty for a record without sn
  out.reserve(records.size());
  for (auto& r : records) {
    if (!r.sn) {
      out.push_back(std::move(r));
      keys.emplace_back();
      continue;
    }
    std::string key = serial_key(*r.sn);
    std::size_t i = 0;
    while (i < out.size() && !(out[i].sn && keys[i] == key)) ++i;
    if (i == out.size()) {
      out.push_back(std::move(r));
      keys.push_back(std::move(key));
    } else if (!is_zenoh_address(r.address) && is_zenoh_address(out[i].address)) {
      out[i] = std::move(r);
    }
  }
  return out;
}

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

}  // namespace zarn::client
