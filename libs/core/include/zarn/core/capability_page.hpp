#pragma once
// The records of a capability page: one resource of a node type, one node. Their texts are held
// inline with a fixed capacity; a text that does not fit is refused, never cut or dropped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zarn/core/fixed_string.hpp"
#include "zarn/core/postcard.hpp"

namespace zarn::core {

inline constexpr std::size_t kResourcePathCapacity = 32;
inline constexpr std::size_t kNodeNameCapacity = 24;

// A text too long for the fixed capacity of a capability record.
struct TextTooLong {
  std::string_view what;  // "ResourceInfo path", "NodeInfo name"
  std::string text;
  std::size_t limit = 0;

  // "ResourceInfo path '<text>' is 33 bytes long; at most 32 fit"
  std::string message() const;
};

struct ResourceInfo {
  std::uint16_t resource_id = 0;
  FixedString<kResourcePathCapacity> path;
  std::uint8_t access = 0;
  std::uint16_t schema_id = 0;
  std::uint8_t default_priority = 0;
  std::uint8_t internal = 0;

  // Sets `internal` to 0 (callers that know it set it afterwards).
  static std::expected<ResourceInfo, TextTooLong> create(std::uint16_t resource_id, std::string_view path,
                                                         std::uint8_t access, std::uint16_t schema_id,
                                                         std::uint8_t default_priority);
  std::expected<void, TextTooLong> set_path(std::string_view text);

  friend bool operator==(const ResourceInfo&, const ResourceInfo&) = default;
};

struct NodeInfo {
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;
  FixedString<kNodeNameCapacity> name;

  static std::expected<NodeInfo, TextTooLong> create(std::uint16_t node_id, std::uint8_t type_id,
                                                     std::string_view name);

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// Postcard forms, fields in declaration order.
void write_postcard(PostcardWriter& w, const ResourceInfo& r);
bool read_postcard(PostcardReader& r, ResourceInfo& info);
void write_postcard(PostcardWriter& w, const NodeInfo& n);
bool read_postcard(PostcardReader& r, NodeInfo& info);

}  // namespace zarn::core
