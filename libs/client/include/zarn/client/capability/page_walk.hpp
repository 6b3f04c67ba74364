#pragma once
// The walk over a device's capability pages: node-type pages from index 0, then node pages from index 0,
// each until the page says it is the last. Every request takes the next request id. The walk is bounded: a
// page that answers with another index than the one asked for ends it with an error, so a device that
// never ends its pages cannot keep the host asking (at most 255 pages of each kind).

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "zarn/client/capability/native_pages.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/core/frame.hpp"

namespace zarn::client {

// One page exchange: sends the request of `kind` for page `index` under `request_id` and returns the reply
// frame, or the exchange's failure.
using PageExchange =
    std::function<std::expected<core::WireFrame, ClientError>(PageKind kind, std::uint16_t request_id,
                                                              std::uint8_t index)>;

struct CapabilityPages {
  std::vector<NodeTypeRecord> node_types;  // in page order; a type split over pages appears once per page
  std::vector<core::NodeInfo> nodes;
};

// Failures: the exchange's own, unchanged; Protocol "Unexpected response type: ..." for a reply of another
// type; Protocol "Payload deserialize error" for a reply without its head or a page that does not decode;
// Protocol "Device returned error: ..." for a non-zero status; Protocol "Capability <kind> page index
// mismatch: requested <i>, got <index>" (kind "node_types" or "nodes").
std::expected<CapabilityPages, ClientError> walk_capability_pages(const PageExchange& exchange,
                                                                  RequestCounter& request_ids);

// The request frame of one page (sequence number 0: the message layer numbers it).
BuildResult capability_page_request(std::uint32_t session_id, std::uint16_t request_id, std::uint8_t index,
                                    PageKind kind);

}  // namespace zarn::client
