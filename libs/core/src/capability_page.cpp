/*
 * Builds the resource and node records of a capability page and carries them to and from postcard
 * bytes. Text too long for its field makes creation fail with an error that holds the text and the
 * limit. The writer and the reader of a type must handle the same fields in the same order,
 * because nothing in the code labels a field on the wire.
 */
#include "zarn/core/capability_page.hpp"

namespace zarn::core {

std::string TextTooLong::message() const {
  std::string out(what);
  out += " '";
  out += text;
  out += "' is ";
  out += std::to_string(text.size());
  out += " bytes long; at most ";
  out += std::to_string(limit);
  out += " fit";
  return out;
}

std::expected<void, TextTooLong> ResourceInfo::set_path(std::string_view text) {
  if (!path.assign(text)) return std::unexpected(TextTooLong{"ResourceInfo path", std::string(text), path.capacity()});
  return {};
}

std::expected<ResourceInfo, TextTooLong> ResourceInfo::create(std::uint16_t resource_id, std::string_view path,
                                                              std::uint8_t access, std::uint16_t schema_id,
                                                              std::uint8_t default_priority) {
  // The internal field is no parameter here, so it keeps the value a new ResourceInfo starts with.
  ResourceInfo info;
  info.resource_id = resource_id;
  info.access = access;
  info.schema_id = schema_id;
  info.default_priority = default_priority;
  if (auto set = info.set_path(path); !set) return std::unexpected(std::move(set.error()));
  return info;
}

std::expected<NodeInfo, TextTooLong> NodeInfo::create(std::uint16_t node_id, std::uint8_t type_id,
                                                      std::string_view name) {
  NodeInfo info;
  info.node_id = node_id;
  info.type_id = type_id;
  if (!info.name.assign(name)) {
    return std::unexpected(TextTooLong{"NodeInfo name", std::string(name), info.name.capacity()});
  }
  return info;
}

// The ids go out as varints, so their size follows their value: 5 takes one byte, 300 takes two
// (0xAC 0x02).
void write_postcard(PostcardWriter& w, const ResourceInfo& r) {
  w.put_varint(r.resource_id);
  postcard_put(w, r.path);
  w.put_u8(r.access);
  w.put_varint(r.schema_id);
  w.put_u8(r.default_priority);
  w.put_u8(r.internal);
}

// Stops at the first field that fails, so after false the earlier fields of info may already be
// overwritten.
bool read_postcard(PostcardReader& r, ResourceInfo& info) {
  return r.get_u16(info.resource_id) && postcard_get(r, info.path) && r.get_u8(info.access) &&
         r.get_u16(info.schema_id) && r.get_u8(info.default_priority) && r.get_u8(info.internal);
}

void write_postcard(PostcardWriter& w, const NodeInfo& n) {
  w.put_varint(n.node_id);
  w.put_u8(n.type_id);
  postcard_put(w, n.name);
}

bool read_postcard(PostcardReader& r, NodeInfo& info) {
  return r.get_u16(info.node_id) && r.get_u8(info.type_id) && postcard_get(r, info.name);
}

}  // namespace zarn::core
