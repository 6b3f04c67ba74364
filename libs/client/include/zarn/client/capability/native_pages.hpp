#pragma once
// The device's capability pages as the native session carries them: a node-type page lists node types with
// their resources, a node page lists the device's nodes. Both come in the body of a reply (after its 3-byte
// head) in postcard form: a u16 the host does not use, the page count, the page index, then the entries.
// A page that breaks a bound of the form (a path over 32 bytes, a name over 24, more than 16 nodes, a
// priority above 4, an internal flag other than 0 or 1) does not decode.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zarn/core/capability_page.hpp"

namespace zarn::client {

enum class PageKind : std::uint8_t { NodeTypes, Nodes };

inline constexpr std::size_t kMaxNodesPerPage = 16;
inline constexpr std::uint8_t kMaxDefaultPriority = 4;

// One node type as a page lists it; a type may go on over several pages under the same id.
struct NodeTypeRecord {
  std::uint8_t type_id = 0;
  std::vector<core::ResourceInfo> resources;

  friend bool operator==(const NodeTypeRecord&, const NodeTypeRecord&) = default;
};

struct PageHead {
  std::uint16_t unused = 0;
  std::uint8_t total_count = 0;
  std::uint8_t current_index = 0;

  friend bool operator==(const PageHead&, const PageHead&) = default;
};

struct NodeTypePage {
  PageHead head;
  std::vector<NodeTypeRecord> node_types;
};

struct NodeListPage {
  PageHead head;
  std::vector<core::NodeInfo> nodes;
};

// Bytes after the page are not examined.
std::optional<NodeTypePage> decode_node_type_page(std::span<const std::uint8_t> body);
std::optional<NodeListPage> decode_node_list_page(std::span<const std::uint8_t> body);

// Whether the page after `head` is to be asked for: the page's own index plus one, in 8 bits, is below its
// count. The next index is that sum.
bool has_next_page(const PageHead& head);

}  // namespace zarn::client
