#pragma once
// The device's capability pages as the native session carries them: a node-type page lists node types with
// their resources, a node page lists the device's nodes. Both come in the body of a reply (after its 3-byte
// head) in postcard form: a u16 the host does not use, the page count, the page index, then the entries.
// A page that breaks a bound of the form (a path over 32 bytes, a name over 24, more than 16 nodes, a
// priority above 4, an internal flag other than 0 or 1) does not decode. The same form travels between
// processes without the reply head, so the encoders here write what the decoders read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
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

// Why a page does not decode or encode: the codec's own failure (a priority above 4 is a bad enumeration
// index, an internal flag above 1 a bad bool), or more nodes than a node page holds.
struct PageCodecError {
  enum class Kind : std::uint8_t { Postcard, TooManyNodes };
  Kind kind = Kind::Postcard;
  core::PostcardError postcard;  // Postcard
  std::uint64_t nodes = 0;       // TooManyNodes: how many the page claimed

  // The codec's fixed text, or "a node page holds at most 16 nodes, not <n>".
  std::string to_string() const;
};

// Bytes after the page are not examined.
std::expected<NodeTypePage, PageCodecError> decode_node_type_page(std::span<const std::uint8_t> body);
std::expected<NodeListPage, PageCodecError> decode_node_list_page(std::span<const std::uint8_t> body);

// Write the page from the start of `out`; the number of bytes written. A priority outside 1 to 4 is written
// as 0 and an internal flag as 0 or 1, so every page written decodes. Fails with SerializeBufferFull when
// the page does not fit `out`, or with TooManyNodes.
std::expected<std::size_t, PageCodecError> encode_node_type_page(const NodeTypePage& page, std::span<std::uint8_t> out);
std::expected<std::size_t, PageCodecError> encode_node_list_page(const NodeListPage& page, std::span<std::uint8_t> out);

// Whether the page after `head` is to be asked for: the page's own index plus one, in 8 bits, is below its
// count. The next index is that sum.
bool has_next_page(const PageHead& head);

}  // namespace zarn::client
