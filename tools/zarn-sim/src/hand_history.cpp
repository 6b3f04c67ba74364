// What a ZH2 tells about its past and its place on the network beside its flash log: its IP address, its
// firmware upgrade counters and its link statistics (flash_log.hpp).
#include <string>

#include "payload_types.hpp"
#include "resource_row.hpp"
#include "topics.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/sim/flash_log.hpp"

namespace zarn::sim {

std::expected<void, std::string> fit_hand_history(DeviceModel& model, bool upgrade_count) {
  if (model.identity().type != DeviceType::Zh2) return std::unexpected("only a zh2 hand keeps this history");
  const auto add = [&](std::string_view path, std::uint16_t id, std::uint16_t schema, std::vector<std::uint8_t> v) {
    return model.add_resource(resource_row(path, id, schema, Access::Get, std::move(v)));
  };
  std::vector<std::uint8_t> ip;
  core::serialize_postcard(std::string("127.0.0.1"), ip);
  if (auto ok = add(topic::kIpAddress, 48, wire::kString, std::move(ip)); !ok) return ok;
  if (upgrade_count) {
    core::schemas::UpgradeCount counts{.sboard_ok = 4, .sboard_fail = 1, .nodes = {}};
    for (std::uint8_t node = 1; node <= 4; ++node) {
      counts.nodes.push_back({.bus_id = static_cast<std::uint8_t>((node - 1) / 2), .node_id = node,
                              .ok = static_cast<std::uint16_t>(3 + node), .fail = static_cast<std::uint16_t>(node % 2)});
    }
    std::vector<std::uint8_t> bytes;
    core::serialize_postcard(counts, bytes);
    if (auto ok = add(topic::kUpgradeCount, 49, wire::kIdOf<core::schemas::UpgradeCount>, std::move(bytes)); !ok) {
      return ok;
    }
  }
  if (model.resource(topic::kCommDiagHand)) return {};
  return add_hand_diagnostics(model);
}

}  // namespace zarn::sim
