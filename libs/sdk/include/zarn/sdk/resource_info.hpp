#pragma once
// The descriptors that resource and topic listings hand out, for real and virtual resources alike.

#include <cstdint>
#include <string>

namespace zarn::client {
struct ResourceEntry;
}

namespace zarn::sdk {

// A resource: its access flags (bits 0 to 4 of a real resource's access byte, or a virtual row's access codes) and
// the payload encoding byte (0 postcard, 1 JSON, 2 le_bytes; always 0 for virtual rows).
struct ResourceInfo {
  std::string name;
  std::uint16_t schema_id = 0;
  bool can_get = false;
  bool can_set = false;
  bool can_sub = false;
  bool can_pub = false;
  bool can_exec = false;
  std::uint8_t payload_encoding = 0;
  bool operator==(const ResourceInfo&) const = default;
};

// A topic: what can be subscribed or published; `global` is false for real topics.
struct TopicInfo {
  std::string name;
  std::uint16_t schema_id = 0;
  bool can_sub = false;
  bool can_pub = false;
  bool global = false;
  std::uint8_t payload_encoding = 0;
  bool operator==(const TopicInfo&) const = default;
};

// The descriptor of a real resource, from its row in the device's capability table.
ResourceInfo resource_info_of(const client::ResourceEntry& row);

}  // namespace zarn::sdk
