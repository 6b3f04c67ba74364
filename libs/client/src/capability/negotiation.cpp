#include "zarn/client/capability/negotiation.hpp"

#include "zarn/client/backend/native_session.hpp"
#include "zarn/client/capability/build.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/manager/device_identity.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

NodeTypeEntry node_type_entry_of(NodeTypeRecord record) {
  NodeTypeEntry entry;
  entry.type_id = record.type_id;
  entry.resources.reserve(record.resources.size());
  for (const core::ResourceInfo& info : record.resources) {
    entry.resources.push_back({std::string(info.path.view()), info.resource_id, info.schema_id, info.access,
                               info.default_priority, info.internal});
  }
  return entry;
}

}  // namespace

DeviceCapability capability_from_pages(CapabilityPages pages) {
  std::vector<NodeTypeEntry> types;
  types.reserve(pages.node_types.size());
  for (NodeTypeRecord& record : pages.node_types) types.push_back(node_type_entry_of(std::move(record)));
  std::vector<NodeEntry> nodes;
  nodes.reserve(pages.nodes.size());
  for (const core::NodeInfo& node : pages.nodes) nodes.push_back({std::string(node.name.view()), node.node_id, node.type_id});
  return build_capability(std::move(types), std::move(nodes));
}

std::expected<void, ClientError> negotiate_capabilities(ClientDevice& device) {
  const auto* native = std::get_if<NativeBackend>(&device.backend());
  if (native == nullptr) return {};
  // The session's read lock is held while the pages are asked for; the table's write lock only for the swap.
  auto pages = native->session->with_connection(
      [&](const ProtocolConnection& connection) -> std::expected<CapabilityPages, ClientError> {
        const auto session_id = connection.session_id();
        if (!connection.is_connected() || !session_id) return std::unexpected(SessionError::not_established());
        const PageExchange exchange = [&](PageKind kind, std::uint16_t request_id,
                                          std::uint8_t index) -> std::expected<core::WireFrame, ClientError> {
          auto request = capability_page_request(*session_id, request_id, index, kind);
          if (!request) return std::unexpected(ClientError(request.error()));
          return connection.request_round_trip(std::move(*request), kind == PageKind::NodeTypes
                                                                        ? msg::NODE_TYPES_RESP
                                                                        : msg::NODES_RESP);
        };
        return walk_capability_pages(exchange, device.request_counter());
      });
  if (!pages) return std::unexpected(std::move(pages.error()));
  DeviceCapability table = capability_from_pages(std::move(*pages));
  rt::log::debug(kCapabilityLogTarget, "Capability negotiation complete: {} node types, {} nodes, {} resources",
                 table.node_types.size(), table.nodes.size(), table.resources.size());
  device.replace_capability(std::move(table));
  // A new table starts with empty caches; failing here only postpones the reads to their first use.
  prefetch_rate_capabilities(device);
  prefetch_hardware_capability(device);
  return {};
}

}  // namespace zarn::client
