#pragma once
// The capability records that answer queries on "zarn/<sn>/@capability": the full record (every resource
// and node at once), its summary (no lists; `flag` names the encoding of the pages), and the JSON forms of
// the node-type and node pages. The postcard pages are the native ones (capability/native_pages.hpp).
//
// Writers put the keys in the order declared below, compactly, and replace invalid UTF-8 in texts with
// U+FFFD, so they cannot fail. Readers take the keys in any order, ignore keys they do not know, give an
// absent key its default, refuse a missing required key, a key given twice and a number outside its width.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/json/error.hpp"
#include "zarn/core/json/value.hpp"

namespace zarn::client::zenoh {

// The page encodings a summary's `flag` announces.
inline constexpr std::uint8_t kJsonPages = 1;
inline constexpr std::uint8_t kPostcardPages = 2;

struct ZenohCapabilityEntry {
  std::string path{};  // required
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  bool internal = false;
  std::string serde_format{};  // "postcard", "json", "le_bytes"; read also from "encoding"
  std::optional<core::json::Value> json_schema{};  // written as null when absent

  friend bool operator==(const ZenohCapabilityEntry&, const ZenohCapabilityEntry&) = default;
};

struct ZenohNodeEntry {
  std::string path{};  // required

  friend bool operator==(const ZenohNodeEntry&, const ZenohNodeEntry&) = default;
};

struct ZenohCapabilityResponse {
  std::uint16_t device_id = 0;
  std::string firmware_version{};
  std::string serial_number{};
  std::optional<std::uint64_t> uptime_s{};  // written only when present
  std::optional<std::uint8_t> flag{};       // written only when present
  std::vector<ZenohCapabilityEntry> resources{};  // written only when not empty
  std::vector<ZenohNodeEntry> nodes{};            // written only when not empty

  friend bool operator==(const ZenohCapabilityResponse&, const ZenohCapabilityResponse&) = default;
};

struct ZenohResourceInfo {
  std::uint16_t resource_id = 0;  // required
  std::string path{};               // required; relative to the node
  std::uint8_t access = 0;
  std::uint16_t schema_id = 0;
  std::uint8_t default_priority = 2;
  bool internal = false;

  friend bool operator==(const ZenohResourceInfo&, const ZenohResourceInfo&) = default;
};

struct ZenohNodeTypeEntry {
  std::uint8_t type_id = 0;  // required
  std::vector<ZenohResourceInfo> resources{};

  friend bool operator==(const ZenohNodeTypeEntry&, const ZenohNodeTypeEntry&) = default;
};

struct ZenohNodeTypePage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<ZenohNodeTypeEntry> node_types{};

  friend bool operator==(const ZenohNodeTypePage&, const ZenohNodeTypePage&) = default;
};

struct ZenohNodeInfo {
  std::uint16_t node_id = 0;  // required
  std::uint8_t type_id = 0;   // required
  std::string path{};           // required

  friend bool operator==(const ZenohNodeInfo&, const ZenohNodeInfo&) = default;
};

struct ZenohNodeListPage {
  std::uint8_t current_index = 0;
  std::uint8_t total_count = 0;
  std::vector<ZenohNodeInfo> nodes{};

  friend bool operator==(const ZenohNodeListPage&, const ZenohNodeListPage&) = default;
};

std::string write_json(const ZenohCapabilityResponse& r);
std::string write_json(const ZenohNodeTypePage& p);
std::string write_json(const ZenohNodeListPage& p);

// Errors name the key at fault ("missing field `path` at `resources[2]`"); text errors carry their position.
std::expected<ZenohCapabilityResponse, core::json::JsonError> read_capability_response(std::string_view json);
std::expected<ZenohNodeTypePage, core::json::JsonError> read_node_type_page(std::string_view json);
std::expected<ZenohNodeListPage, core::json::JsonError> read_node_list_page(std::string_view json);

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace zarn::client::zenoh
