#include "zarn/client/capability/native_pages.hpp"

#include "zarn/core/postcard.hpp"

namespace zarn::client {
namespace {

bool read_head(core::PostcardReader& r, PageHead& head) {
  return r.get_u16(head.unused) && r.get_u8(head.total_count) && r.get_u8(head.current_index);
}

// The count of a list, refused when the bytes left cannot hold that many entries of at least `min_size` bytes
// (so that a forged count reserves nothing), or when it exceeds `limit`.
bool read_count(core::PostcardReader& r, std::size_t min_size, std::size_t limit, std::size_t& count) {
  std::uint64_t n = 0;
  if (!r.get_len(n) || n > limit || n > r.remaining() / min_size) return false;
  count = static_cast<std::size_t>(n);
  return true;
}

bool read_resource(core::PostcardReader& r, core::ResourceInfo& info) {
  return core::read_postcard(r, info) && info.default_priority <= kMaxDefaultPriority && info.internal <= 1;
}

}  // namespace

std::optional<NodeTypePage> decode_node_type_page(std::span<const std::uint8_t> body) {
  core::PostcardReader r(body);
  NodeTypePage page;
  std::size_t types = 0;
  // A type takes at least two bytes (id, empty list); a resource at least seven.
  if (!read_head(r, page.head) || !read_count(r, 2, SIZE_MAX, types)) return std::nullopt;
  page.node_types.resize(types);
  for (NodeTypeRecord& type : page.node_types) {
    std::size_t resources = 0;
    if (!r.get_u8(type.type_id) || !read_count(r, 7, SIZE_MAX, resources)) return std::nullopt;
    type.resources.resize(resources);
    for (core::ResourceInfo& info : type.resources) {
      if (!read_resource(r, info)) return std::nullopt;
    }
  }
  return page;
}

std::optional<NodeListPage> decode_node_list_page(std::span<const std::uint8_t> body) {
  core::PostcardReader r(body);
  NodeListPage page;
  std::size_t nodes = 0;
  // A node takes at least three bytes (id, type, empty name).
  if (!read_head(r, page.head) || !read_count(r, 3, kMaxNodesPerPage, nodes)) return std::nullopt;
  page.nodes.resize(nodes);
  for (core::NodeInfo& node : page.nodes) {
    if (!core::read_postcard(r, node)) return std::nullopt;
  }
  return page;
}

bool has_next_page(const PageHead& head) {
  return static_cast<std::uint8_t>(head.current_index + 1) < head.total_count;
}

}  // namespace zarn::client
