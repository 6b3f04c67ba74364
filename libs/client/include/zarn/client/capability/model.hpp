#pragma once
// A device's capability: the resources it offers, with their full paths and the ids that requests
// carry, and indexes by node type, by node id and by path. Everything that reads or writes a
// resource by path looks it up here first. Rows are plain values: look-ups hand out copies.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn/core/json/value.hpp"

namespace zarn::client {

// One resource of a node type, as collected from the capability pages. `path` is relative to the
// node; `resource_id` is unique within the node type. The one-byte attributes are those of the
// page's resource record.
struct ResourceDescriptor {
  std::string path;
  std::uint16_t resource_id = 0;
  std::uint16_t schema_id = 0;
  std::uint8_t access = 0;  // the access bits of ResourceEntry::access
  std::uint8_t default_priority = 0;
  std::uint8_t internal = 0;  // 1: the device marks the resource as internal

  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// What every node of one type offers.
struct NodeTypeEntry {
  std::vector<ResourceDescriptor> resources;
  std::uint8_t type_id = 0;

  friend bool operator==(const NodeTypeEntry&, const NodeTypeEntry&) = default;
};

// One instance of a node type under a name (the node's path prefix).
struct NodeEntry {
  std::string name;
  std::uint16_t node_id = 0;
  std::uint8_t type_id = 0;

  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

// Payload encodings a resource may use (the `format` byte).
enum class PayloadFormat : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };

// Access bits of ResourceEntry::access; bits 5 to 7 are zero.
namespace access {
inline constexpr std::uint8_t kGet = 0x01;
inline constexpr std::uint8_t kSet = 0x02;
inline constexpr std::uint8_t kSub = 0x04;
inline constexpr std::uint8_t kPub = 0x08;
inline constexpr std::uint8_t kExec = 0x10;
}  // namespace access

// Rows built from a Zenoh capability response carry this `source`; rows built from pages carry 0.
inline constexpr std::uint8_t kSourceZenoh = 2;

// One addressable resource of the device.
struct ResourceEntry {
  std::string path;  // full path, without leading '/' (for example "rate/request")
  std::optional<core::json::Value> json_schema;  // the resource's JSON Schema when the device published one
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = 0;  // 0 when no node is known for it
  std::uint16_t schema_id = 0;
  std::uint8_t internal = 0;  // 0 or 1
  std::uint8_t format = 0;    // PayloadFormat
  std::uint8_t source = 0;
  std::uint8_t access = 0;  // access::k* bits

  bool can_get() const { return (access & access::kGet) != 0; }
  bool can_set() const { return (access & access::kSet) != 0; }
  bool can_sub() const { return (access & access::kSub) != 0; }
  bool can_pub() const { return (access & access::kPub) != 0; }
  bool can_exec() const { return (access & access::kExec) != 0; }

  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};

// The native rate of one stream resource (cached by the connection manager).
struct RateCapability {
  std::string path;
  std::uint16_t native_hz = 0;

  friend bool operator==(const RateCapability&, const RateCapability&) = default;
};

// The device's hardware version and raw hand-side byte (cached by the connection manager).
struct HardwareCapability {
  std::optional<std::array<std::uint8_t, 3>> hw_version;  // major, minor, patch
  std::optional<std::uint8_t> handedness;                 // 0 generic, 1 left, 2 right (the device's meaning)

  friend bool operator==(const HardwareCapability&, const HardwareCapability&) = default;
};

struct DeviceCapability {
  // In node order, and within a node in the order of its type's resources. A path may occur more
  // than once; path_index names the last one's id.
  std::vector<ResourceEntry> resources;
  // Empty when the capability is built; the connection manager fills them.
  std::optional<std::vector<RateCapability>> rate_capabilities;
  std::map<std::uint8_t, NodeTypeEntry> node_types;
  std::map<std::uint16_t, NodeEntry> nodes;  // the last node seen with each id
  std::unordered_map<std::string, std::uint16_t> path_index;  // full path -> resource_id of the last one seen
  std::optional<HardwareCapability> hardware_capability;

  friend bool operator==(const DeviceCapability&, const DeviceCapability&) = default;
};

}  // namespace zarn::client
