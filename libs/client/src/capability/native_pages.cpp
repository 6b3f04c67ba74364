#include "zarn/client/capability/native_pages.hpp"

#include "zarn/core/postcard.hpp"

namespace zarn::client {
namespace {

bool read_head(core::PostcardReader& r, PageHead& head) {
  return r.get_u16(head.unused) && r.get_u8(head.total_count) && r.get_u8(head.current_index);
}

// The count of a list, refused when the bytes left cannot hold that many entries of at least `min_size` bytes
// (so that a forged count reserves nothing).
bool read_count(core::PostcardReader& r, std::size_t min_size, std::uint64_t& count) {
  const std::size_t start = r.offset();
  if (!r.get_len(count)) return false;
  if (count > r.remaining() / min_size) return r.fail_at(core::PostcardErrorKind::DeserializeUnexpectedEnd, start);
  return true;
}

bool read_resource(core::PostcardReader& r, core::ResourceInfo& info) {
  if (!core::read_postcard(r, info)) return false;
  // The last two fields are one byte each: the priority level, then the internal flag.
  if (info.default_priority > kMaxDefaultPriority) {
    return r.fail_at(core::PostcardErrorKind::DeserializeBadEnum, r.offset() - 2);
  }
  if (info.internal > 1) return r.fail_at(core::PostcardErrorKind::DeserializeBadBool, r.offset() - 1);
  return true;
}

std::unexpected<PageCodecError> postcard_failure(const core::PostcardReader& r) {
  return std::unexpected(PageCodecError{PageCodecError::Kind::Postcard, *r.error()});
}

std::unexpected<PageCodecError> too_many_nodes(std::uint64_t n) {
  return std::unexpected(PageCodecError{PageCodecError::Kind::TooManyNodes, {}, n});
}

void write_head(core::PostcardWriter& w, const PageHead& head, std::size_t entries) {
  w.put_varint(head.unused);
  w.put_u8(head.total_count);
  w.put_u8(head.current_index);
  w.put_varint(entries);
}

std::expected<std::size_t, PageCodecError> finish(const core::PostcardWriter& w) {
  auto n = w.finish();
  if (!n) return std::unexpected(PageCodecError{PageCodecError::Kind::Postcard, n.error()});
  return *n;
}

}  // namespace

std::string PageCodecError::to_string() const {
  if (kind == Kind::TooManyNodes) {
    return "a node page holds at most " + std::to_string(kMaxNodesPerPage) + " nodes, not " + std::to_string(nodes);
  }
  return std::string(core::to_string(postcard));
}

std::expected<NodeTypePage, PageCodecError> decode_node_type_page(std::span<const std::uint8_t> body) {
  core::PostcardReader r(body);
  NodeTypePage page;
  std::uint64_t types = 0;
  // A type takes at least two bytes (id, empty list); a resource at least six (one per field, an empty path).
  if (!read_head(r, page.head) || !read_count(r, 2, types)) return postcard_failure(r);
  page.node_types.resize(types);
  for (NodeTypeRecord& type : page.node_types) {
    std::uint64_t resources = 0;
    if (!r.get_u8(type.type_id) || !read_count(r, 6, resources)) return postcard_failure(r);
    type.resources.resize(resources);
    for (core::ResourceInfo& info : type.resources) {
      if (!read_resource(r, info)) return postcard_failure(r);
    }
  }
  return page;
}

std::expected<NodeListPage, PageCodecError> decode_node_list_page(std::span<const std::uint8_t> body) {
  core::PostcardReader r(body);
  NodeListPage page;
  std::uint64_t nodes = 0;
  if (!read_head(r, page.head) || !r.get_len(nodes)) return postcard_failure(r);
  if (nodes > kMaxNodesPerPage) return too_many_nodes(nodes);
  // A node takes at least three bytes (id, type, empty name).
  if (nodes > r.remaining() / 3) {
    r.fail(core::PostcardErrorKind::DeserializeUnexpectedEnd);
    return postcard_failure(r);
  }
  page.nodes.resize(nodes);
  for (core::NodeInfo& node : page.nodes) {
    if (!core::read_postcard(r, node)) return postcard_failure(r);
  }
  return page;
}

std::expected<std::size_t, PageCodecError> encode_node_type_page(const NodeTypePage& page, std::span<std::uint8_t> out) {
  core::PostcardWriter w(out);
  write_head(w, page.head, page.node_types.size());
  for (const NodeTypeRecord& type : page.node_types) {
    w.put_u8(type.type_id);
    w.put_varint(type.resources.size());
    for (core::ResourceInfo info : type.resources) {
      if (info.default_priority > kMaxDefaultPriority) info.default_priority = 0;
      info.internal = info.internal != 0 ? 1 : 0;
      core::write_postcard(w, info);
    }
  }
  return finish(w);
}

std::expected<std::size_t, PageCodecError> encode_node_list_page(const NodeListPage& page, std::span<std::uint8_t> out) {
  if (page.nodes.size() > kMaxNodesPerPage) return too_many_nodes(page.nodes.size());
  core::PostcardWriter w(out);
  write_head(w, page.head, page.nodes.size());
  for (const core::NodeInfo& node : page.nodes) core::write_postcard(w, node);
  return finish(w);
}

bool has_next_page(const PageHead& head) {
  return static_cast<std::uint8_t>(head.current_index + 1) < head.total_count;
}

}  // namespace zarn::client
