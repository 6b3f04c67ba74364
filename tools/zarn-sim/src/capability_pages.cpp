#include "capability_pages.hpp"

#include <algorithm>

#include "zarn/core/capability_page.hpp"
#include "zarn/core/frame.hpp"
#include "zarn/core/payload.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::sim {
namespace {

// A page's body, after the reply head, must fit the rest of one frame.
constexpr std::size_t kBodyLimit = core::kMaxWirePayload - core::kReplyPrefixLen;
// Room taken before the entries (u16 varint, two bytes, list count) and before a type's resources (type id,
// count), counted at their widest.
constexpr std::size_t kPageHead = 3 + 1 + 1 + 3;
constexpr std::size_t kTypeHead = 1 + 3;
constexpr std::size_t kMaxPages = 255;

struct TypeChunk {
  std::uint8_t type_id = 0;
  std::vector<core::ResourceInfo> resources;
};

std::size_t encoded_size(const core::ResourceInfo& info) {
  std::vector<std::uint8_t> out;
  core::PostcardWriter w(out);
  core::write_postcard(w, info);
  return out.size();
}

core::ResourceInfo info_of(const Resource& r) {
  // Paths are at most 32 bytes (add_resource refuses longer ones), so this cannot fail.
  auto info = core::ResourceInfo::create(r.resource_id, r.path, static_cast<std::uint8_t>(r.access), r.schema_id,
                                         r.default_priority);
  info->internal = r.internal ? 1 : 0;
  return *info;
}

// Node types in the order of their first node, each with that node's resources in table order.
std::vector<std::vector<TypeChunk>> node_type_pages(const DeviceModel& model, const PageLayout& layout) {
  const auto nodes = model.nodes();
  const auto resources = model.resources();
  std::vector<std::vector<TypeChunk>> pages(1);
  std::size_t used = kPageHead;
  std::vector<std::uint8_t> seen;
  for (const Node& node : nodes) {
    if (std::ranges::find(seen, node.type_id) != seen.end()) continue;
    seen.push_back(node.type_id);
    bool chunk_open = false;
    // Starts a page when `need` more bytes, or one more entry, do not fit this one.
    auto make_room = [&](std::size_t need, bool opens_entry) {
      const bool entries_full = opens_entry && layout.node_types_per_page != 0 &&
                                pages.back().size() >= layout.node_types_per_page;
      if ((used + need > kBodyLimit || entries_full) && pages.size() < kMaxPages) {
        pages.emplace_back();
        used = kPageHead;
        chunk_open = false;
      }
    };
    auto open_chunk = [&] {
      pages.back().push_back({node.type_id, {}});
      used += kTypeHead;
      chunk_open = true;
    };
    for (const Resource& r : resources) {
      if (r.node_id != node.node_id) continue;
      const core::ResourceInfo info = info_of(r);
      const std::size_t size = encoded_size(info);
      make_room(size + (chunk_open ? 0 : kTypeHead), !chunk_open);
      if (!chunk_open) open_chunk();
      pages.back().back().resources.push_back(info);
      used += size;
    }
    if (!chunk_open) {  // a type without resources is still listed
      make_room(kTypeHead, true);
      open_chunk();
    }
  }
  return pages;
}

void write_head(core::PostcardWriter& w, std::uint16_t counter, std::size_t total, std::uint8_t index,
                std::size_t entries) {
  w.put_varint(counter);
  w.put_u8(static_cast<std::uint8_t>(total));
  w.put_u8(index);
  w.put_varint(entries);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> capability_page(const DeviceModel& model, PageKind kind,
                                                         std::uint16_t request_counter, std::uint8_t index) {
  const PageLayout layout = model.page_layout();
  // The index the page says it is: its own, unless the device is stuck on one.
  const std::uint8_t said = layout.stuck_index.value_or(index);
  std::vector<std::uint8_t> body;
  core::PostcardWriter w(body);
  if (kind == PageKind::NodeTypes) {
    const auto pages = node_type_pages(model, layout);
    if (index >= pages.size()) return std::nullopt;
    write_head(w, request_counter, pages.size(), said, pages[index].size());
    for (const TypeChunk& chunk : pages[index]) {
      w.put_u8(chunk.type_id);
      w.put_varint(chunk.resources.size());
      for (const auto& info : chunk.resources) core::write_postcard(w, info);
    }
    return body;
  }
  const auto nodes = model.nodes();
  const std::size_t per_page = std::max<std::size_t>(layout.nodes_per_page, 1);
  const std::size_t total = std::clamp<std::size_t>((nodes.size() + per_page - 1) / per_page, 1, kMaxPages);
  if (index >= total) return std::nullopt;
  const std::size_t first = std::size_t{index} * per_page;
  const std::size_t count = std::min(per_page, nodes.size() - std::min(first, nodes.size()));
  write_head(w, request_counter, total, said, count);
  for (std::size_t i = first; i < first + count; ++i) {
    // Names are at most 24 bytes (add_node refuses longer ones).
    core::write_postcard(w, *core::NodeInfo::create(nodes[i].node_id, nodes[i].type_id, nodes[i].name));
  }
  return body;
}

}  // namespace zarn::sim
