#pragma once
// The records discovery makes, and the pure rules that merge them: one record per serial number
// over a scan's routes, and per UDP interface the one on the device's own /24 preferred.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/discovery/discover_reply.hpp"
#include "zarn/client/discovery_record.hpp"

namespace zarn::client {

inline constexpr std::string_view kDiscoveryLogTarget = "zarn_client::discovery";
inline constexpr std::string_view kZenohAddressPrefix = "zenoh://";

// The constructors fill `device_type` with Unknown; callers set it.
DiscoveryRecord serial_port_record(std::string path, std::optional<std::string> sn);
// `sn` absent: the UDP scan sets it.
DiscoveryRecord udp_record(std::string address, std::string local_ip);
DiscoveryRecord zenoh_udp_record(std::string address, std::string sn, std::string local_ip);
// Address "zenoh://<sn>".
DiscoveryRecord zenoh_record(std::string sn);

// Both texts are four dot-separated parts whose first three are equal.
bool same_subnet24(std::string_view a, std::string_view b);

// A device of this kind, firmware and port is reached through Zenoh: not a glove, firmware below
// 2.7 (the patch is ignored), port 7447.
bool is_zenoh_reachable(std::uint16_t device_type, std::array<std::uint8_t, 3> firmware, std::optional<std::uint16_t> port);

// The port after the last ':' of an address text (the whole text without one): decimal, one
// leading '+' allowed; none when it is not a 16-bit number.
std::optional<std::uint16_t> address_port(std::string_view address);

// The record of one UDP reply that came in on the interface at local_ip from source ("IP:port"). Its
// address is the one the reply announces when that names the source's host; an announced address
// of another host keeps only its port (the source's host is where the device answered from); no
// announced address: the source. Logs it.
DiscoveryRecord udp_reply_record(const DecodedDiscoverReply& reply, std::string_view source, const std::string& local_ip);

// Merges one interface's records into the overall list: a record whose sn an earlier one has
// replaces it (in its place) only when it came through an interface on the device's /24 and the
// earlier one did not; otherwise it is dropped. Records without sn are appended.
void merge_interface_records(std::vector<DiscoveryRecord>& overall, std::vector<DiscoveryRecord> interface_records);

// One record per serial number, '.' and '_' counting the same: the first wins, except that a
// record known only through Zenoh ("zenoh://" address) yields its place to a direct one. Records
// without sn are kept as they are.
std::vector<DiscoveryRecord> dedupe_discovered(std::vector<DiscoveryRecord> records);

// An optional text in debug form: None, or Some("text").
std::string optional_debug(const std::optional<std::string>& v);

}  // namespace zarn::client
