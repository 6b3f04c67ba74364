/*
 * Defines the byte order of 32-bit length fields and decides whether a message is consistent.
 * check_message() runs check_component() on each component before its own shape test, and
 * check_component() relies on shape_product() for the element count. A check answers nullopt when
 * the message passes and otherwise the text of the first fault found.
 */
#pragma once
// What the encoder and the reader share: the length fields and the consistency rules of a message.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/velna/message.hpp"

namespace zarn::velna::detail {

inline constexpr std::array<std::string_view, 5> kKindNames = {"recording", "data", "chunk", "layout", "activate"};

inline constexpr std::uint8_t kMagic[4] = {'Z', 'V', 'L', 'N'};

// Least significant byte first on every host: 0x01020304 goes out as 04 03 02 01.
inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads four bytes, so the caller must have checked that they exist. Widening each byte before the
// shift keeps a top byte of 0x80 or more out of the sign bit of an int.
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The element count a shape describes, or nullopt when it overflows.
inline std::optional<std::uint64_t> shape_product(const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = 1;
  for (auto d : shape) {
    // Dividing the limit tests the product before it can wrap; the zero test guards that division.
    // An empty shape yields 1, which is why check_component() refuses it separately.
    if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / d) return std::nullopt;
    n *= d;
  }
  return n;
}

inline std::optional<std::string> check_component(const Component& c) {
  if (c.name.empty()) return "a component without a name";
  auto n = shape_product(c.shape);
  if (c.shape.empty() || !n) return "component " + c.name + " has no valid shape";
  // Text keeps its elements in texts, other types in bytes, and the unused one must be empty.
  // Comparing the count with the byte size first bounds the multiplication: with four-byte
  // elements a count of 2^62 would otherwise wrap to 0 and match an empty buffer.
  if (c.type == ElementType::Text) {
    if (!c.bytes.empty() || c.texts.size() != *n) return "component " + c.name + " does not match its shape";
  } else if (!c.texts.empty() || *n > c.bytes.size() || c.bytes.size() != *n * element_size(c.type)) {
    return "component " + c.name + " does not match its shape";
  }
  return std::nullopt;
}

inline std::optional<std::string> check_message(const Message& m) {
  const bool needs_entity = m.kind == MessageKind::Data || m.kind == MessageKind::Chunk || m.kind == MessageKind::Layout;
  if (needs_entity && m.entity_path.empty()) return "a message without an entity path";
  for (const auto& c : m.components) {
    if (auto why = check_component(c)) return why;
    // front() is valid here because check_component() has already refused an empty shape.
    if (m.kind == MessageKind::Chunk && c.shape.front() != m.rows) return "chunk column " + c.name + " does not have one row per chunk row";
  }
  if (m.time_column && m.time_column->values.size() != m.rows) return "chunk time column does not have one value per row";
  for (const auto& t : m.times) {
    if (t.timeline.empty()) return "a time point without a timeline";
  }
  if (m.time_column && m.time_column->timeline.empty()) return "a time column without a timeline";
  return std::nullopt;
}

}  // namespace zarn::velna::detail
