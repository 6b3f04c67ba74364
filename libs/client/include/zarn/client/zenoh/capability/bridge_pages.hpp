#pragma once
// The replies a device bridge serves on its capability key, built once from the held device's full
// record: the record itself, its summary (flag 2, no lists), and postcard node-type and node pages. Every
// node is its own node type (type id = node id = its place in the node list, the root "/" first), and each
// resource goes to the longest node whose path covers it.
//
//   auto pages = build_bridge_capability_pages(record).value();
//   select_capability_reply(pages, "");                         // the full record
//   select_capability_reply(pages, "kind=node_types&index=1");  // node-type page 1, or null

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::client::zenoh {

using PageBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxBridgeResources = 65535;
inline constexpr std::size_t kMaxBridgeNodes = 256;  // the root included
inline constexpr std::size_t kResourcesPerTypeEntry = 64;
inline constexpr std::size_t kMaxTypeEntries = 255;
inline constexpr std::size_t kBridgeNodesPerPage = 16;
inline constexpr std::size_t kPageBufferSize = 8192;

struct BridgeNode {
  std::string path;  // "/" for the root, else without leading or trailing '/'
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;

  friend bool operator==(const BridgeNode&, const BridgeNode&) = default;
};

struct BridgeResourceRecord {
  std::string relative_path;
  std::uint16_t resource_id = 0;
  std::uint16_t schema_id = 0;
  bool internal = false;
  std::uint8_t access = 0;
  std::uint8_t default_priority = 2;

  friend bool operator==(const BridgeResourceRecord&, const BridgeResourceRecord&) = default;
};

struct PagedCapability {
  PageBytes summary;
  std::vector<PageBytes> node_type_pages;  // page i at position i
  std::vector<PageBytes> node_pages;
};

struct CapabilityPages {
  PageBytes full_record;                // exactly as received
  std::optional<PagedCapability> paged;  // none: the record is no capability record
};

struct CapabilityPagesError {
  std::string message;
};

// An empty record is refused ("Bridge capability record is empty"): the holder's snapshot failed, and
// sharing zero bytes would answer every query with nothing. Any other bytes that are no capability record
// are served as they are, without pages. Limits: "Bridge capability {what} {value} exceeds protocol maximum
// {max}"; a path that a page cannot hold: "Cannot share this device: a path is too long.".
std::expected<CapabilityPages, CapabilityPagesError> build_bridge_capability_pages(PageBytes record);

// The reply to one capability query's parameters (the text after '?'); null: the caller answers
// "unsupported capability query".
const PageBytes* select_capability_reply(const CapabilityPages& pages, std::string_view parameters);

// The value of the first "key=value" piece of `parameters` (split on '&') whose key is `key`; pieces
// without '=' never match.
std::optional<std::string_view> find_selector_parameter(std::string_view parameters, std::string_view key);

// Whether a resource path lies at or under a node path: equal, or the node path then '/'. No case folding,
// no trimming.
bool path_under_node(std::string_view resource_path, std::string_view node_path);

}  // namespace zarn::client::zenoh
