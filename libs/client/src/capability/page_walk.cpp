#include "zarn/client/capability/page_walk.hpp"

#include <fmt/format.h>

#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

constexpr std::string_view kPageWalkTarget = "zarn_client::capability";

std::string_view kind_name(PageKind kind) { return kind == PageKind::NodeTypes ? "node_types" : "nodes"; }

std::uint8_t request_type(PageKind kind) { return kind == PageKind::NodeTypes ? msg::NODE_TYPES : msg::NODES; }

// Asks for pages of one kind from index 0 until the last, handing each decoded page to `take`.
template <class Page, class Decode, class Take>
std::expected<void, ClientError> walk(const PageExchange& exchange, RequestCounter& request_ids, PageKind kind,
                                      Decode decode, Take take) {
  // Each page must be the one asked for, so the index climbs by one a page and the last page a count can
  // announce (254 of 255) ends the walk: at most 255 requests, whatever the device answers.
  for (std::uint8_t index = 0;; ++index) {
    auto reply = exchange(kind, request_ids.next(), index);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto body = check_reply(*reply, request_type(kind));
    if (!body) return std::unexpected(ClientError(body.error()));
    auto page = decode(*body);
    if (!page) return std::unexpected(ClientError(ProtocolError::deserialize_error()));
    if (page->head.current_index != index) {
      return std::unexpected(ClientError::with_text(
          ClientError::Kind::Protocol, fmt::format("Capability {} page index mismatch: requested {}, got {}",
                                                   kind_name(kind), index, page->head.current_index)));
    }
    const PageHead head = page->head;
    take(std::move(*page));
    if (!has_next_page(head)) return {};
  }
}

}  // namespace

std::expected<CapabilityPages, ClientError> walk_capability_pages(const PageExchange& exchange,
                                                                  RequestCounter& request_ids) {
  CapabilityPages out;
  rt::log::debug(kPageWalkTarget, "Starting capability negotiation: fetching node types...");
  auto types = walk<NodeTypePage>(exchange, request_ids, PageKind::NodeTypes, decode_node_type_page,
                                  [&](NodeTypePage page) {
                                    for (NodeTypeRecord& type : page.node_types) {
                                      rt::log::debug(kPageWalkTarget, "capability page {}/{}: type_id={}, resources={}",
                                                     page.head.current_index, page.head.total_count, type.type_id,
                                                     type.resources.size());
                                      out.node_types.push_back(std::move(type));
                                    }
                                    rt::log::debug(kPageWalkTarget, "Received {} node types (index {}/{})",
                                                   page.node_types.size(), page.head.current_index,
                                                   page.head.total_count);
                                  });
  if (!types) return std::unexpected(std::move(types.error()));

  rt::log::debug(kPageWalkTarget, "Fetching node list...");
  auto nodes = walk<NodeListPage>(exchange, request_ids, PageKind::Nodes, decode_node_list_page,
                                  [&](NodeListPage page) {
                                    rt::log::debug(kPageWalkTarget, "Received {} nodes (index {}/{})", page.nodes.size(),
                                                   page.head.current_index, page.head.total_count);
                                    for (core::NodeInfo& node : page.nodes) out.nodes.push_back(std::move(node));
                                  });
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return out;
}

BuildResult capability_page_request(std::uint32_t session_id, std::uint16_t request_id, std::uint8_t index,
                                    PageKind kind) {
  return kind == PageKind::NodeTypes ? build_node_types_request(session_id, 0, request_id, index)
                                     : build_nodes_request(session_id, 0, request_id, index);
}

}  // namespace zarn::client
