#pragma once
// What the simulated device is and holds: its identity, its resource table and its clock. The links and
// the session protocol sit on top of this and never reach into it except through these calls, so later
// additions (capability pages, streams) stay local to the model.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/core/status.hpp"

namespace zarn::sim {

// The device type codes of the DISCOVER reply.
enum class DeviceType : std::uint8_t { Glove = 1, Zh2 = 2, Zh1 = 3 };
// The codes of the "handedness" resource.
enum class Handedness : std::uint8_t { Left = 1, Right = 2 };

std::string_view to_string(DeviceType t);  // "ZG1", "ZH2", "ZH1"
std::string_view to_string(Handedness h);  // "left", "right"
// "zg1" (or "glove"), "zh1", "zh2", in any case.
std::optional<DeviceType> parse_device_type(std::string_view text);
std::optional<Handedness> parse_handedness(std::string_view text);
// "2.8.0" -> {2, 8, 0}; each part 0-255.
std::optional<std::array<std::uint8_t, 3>> parse_version(std::string_view text);

inline constexpr std::size_t kSerialLen = 16;  // the DISCOVER reply's serial number field

struct Identity {
  DeviceType type = DeviceType::Zh2;
  Handedness hand = Handedness::Right;
  std::string sn;  // empty: default_serial(type, hand)
  std::array<std::uint8_t, 3> firmware{2, 8, 0};
  std::array<std::uint8_t, 3> hardware{1, 0, 0};
  // The data port the DISCOVER reply announces; the UDP session link's port when absent.
  std::optional<std::uint16_t> data_port;
};

// "ZH2K0001": the type, then the side letter in fourth place ('J' left, 'K' right), as device serials carry it.
std::string default_serial(DeviceType type, Handedness hand);

enum class Encoding : std::uint8_t { Postcard = 0, Json = 1, LeBytes = 2 };
enum class Access : std::uint8_t { ReadOnly, WriteOnly, ReadWrite };

inline constexpr std::uint16_t kDeviceNode = 1;        // the node that holds the device's own resources
inline constexpr std::size_t kMaxResourcePath = 32;    // what a capability record can carry
inline constexpr std::size_t kMaxResourceValue = 1475;  // a GET reply's 5-byte head and the value fit one frame

struct Resource {
  std::string path;
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = kDeviceNode;
  std::uint16_t schema_id = 0;
  Encoding encoding = Encoding::Postcard;
  Access access = Access::ReadWrite;
  std::vector<std::uint8_t> value;
};

class DeviceModel {
 public:
  // Installs the device's own resources (default_resources).
  explicit DeviceModel(Identity identity);

  Identity identity() const;

  // ---- Resources ----
  // Refuses a path longer than 32 bytes, a value that does not fit a GET reply, a value its schema id and
  // encoding do not accept, and a duplicate path or (node, resource id).
  std::expected<void, std::string> add_resource(Resource r);
  bool remove_resource(std::string_view path);
  std::optional<Resource> resource(std::string_view path) const;
  std::vector<Resource> resources() const;
  // A test's write, past the access rule but not past the value check.
  std::expected<void, std::string> set_value(std::string_view path, std::vector<std::uint8_t> value);

  // What a GET sees: the resource, or ResourceNotFound / AccessDenied.
  std::expected<Resource, core::StatusCode> read(std::uint16_t node_id, std::uint16_t resource_id) const;
  // What a SET does: stores the value, or ResourceNotFound / AccessDenied / DeserializeFailed and nothing changes.
  core::StatusCode write(std::uint16_t node_id, std::uint16_t resource_id, std::span<const std::uint8_t> value);

  // ---- Clock ----
  // Device time = raw clock + offset. The raw clock counts microseconds from the model's creation (a device
  // counts from boot) plus the skew; the offset is what the host's last TIME_OFFSET set.
  std::uint64_t raw_clock_us() const;
  std::uint64_t device_time_us() const;
  std::int64_t clock_offset_us() const;
  void set_clock_offset_us(std::int64_t offset);
  void set_clock_skew_us(std::int64_t skew);
  // When set, TIME_SYNC replies carry these T2 (receive) and T3 (transmit) times instead of the clock's.
  void set_fixed_sync_times(std::optional<std::pair<std::uint64_t, std::uint64_t>> t2_t3);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fixed_sync_times() const;

 private:
  std::optional<std::size_t> index_of(std::uint16_t node_id, std::uint16_t resource_id) const;
  std::optional<std::size_t> index_of(std::string_view path) const;

  mutable std::mutex mu_;
  Identity identity_;
  std::vector<Resource> resources_;
  std::chrono::steady_clock::time_point boot_ = std::chrono::steady_clock::now();
  std::int64_t skew_us_ = 0;
  std::int64_t offset_us_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fixed_sync_;
};

// The resources every simulated device holds for itself: "handedness" (u8), "hw_version" (HwVersion),
// "firmware_version" and "product_sn" (String), all read-only, and two writable ones to play with:
// "sim/counter" (u16, postcard) and "sim/note" (String, JSON).
std::vector<Resource> default_resources(const Identity& identity);

// Whether a value is one that a resource of this schema id and encoding accepts: primitive schema ids
// (1-12, 17-21) are checked exactly (postcard: the whole value decodes as the type; JSON: one document
// of the matching JSON type); a generated schema type must be non-empty, and in JSON an object.
bool value_fits(std::uint16_t schema_id, Encoding encoding, std::span<const std::uint8_t> value);

}  // namespace zarn::sim
