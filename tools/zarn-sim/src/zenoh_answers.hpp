#pragma once
// What a hand whose firmware speaks Zenoh answers on its key space, whichever session carries the exchange:
// its capability record and pages, its resources' GETs and SETs, its time sync, the commands it takes and the
// samples of its topics. The session layers only move these answers.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/zenoh/capability/records.hpp"
#include "zarn/sim/zenoh_device.hpp"

namespace zarn::sim {

struct ZenohAnswer {
  enum class Kind : std::uint8_t {
    Reply,  // payload, on key
    Error,  // payload is the error's text
    Held,   // kept unanswered, as a silent device keeps it
    Lost,   // acted on, but the answer never leaves the device
    Skip,   // not this queryable's to answer
  };
  Kind kind = Kind::Skip;
  std::string key;
  std::vector<std::uint8_t> payload;
};

class ZenohKeySpace {
 public:
  ZenohKeySpace(DeviceModel& model, ZenohDeviceOptions options);

  const std::string& key() const { return key_; }
  const ZenohDeviceOptions& options() const { return options_; }
  DeviceModel& model() { return model_; }

  // "zarn/<sn>/@capability" with its parameters ("", "kind=summary", "kind=nodes&index=N", ...).
  ZenohAnswer capability(std::string_view key_expr, std::string_view parameters);
  // "zarn/<sn>/<path>": a GET without payload, a SET with one.
  ZenohAnswer resource(std::string_view key_expr, const std::optional<std::span<const std::uint8_t>>& payload);
  // "zarn/<sn>/@time_sync": "probe" gives the device's two clock readings, an 8-byte offset is applied.
  ZenohAnswer time_sync(std::string_view key_expr, const std::optional<std::span<const std::uint8_t>>& payload);
  // A sample put on "zarn/<sn>/joint_command".
  void joint_command(std::span<const std::uint8_t> payload);

  ZenohDeviceCounts counts() const;

 private:
  void bump(std::uint32_t ZenohDeviceCounts::*field);
  client::zenoh::ZenohCapabilityResponse identity_record() const;
  client::zenoh::ZenohCapabilityResponse full_record() const;
  std::uint8_t page_flag() const;
  std::vector<client::zenoh::ZenohNodeTypeEntry> json_node_types() const;
  std::optional<std::vector<std::uint8_t>> json_page(std::string_view kind, unsigned index) const;
  std::optional<std::vector<std::uint8_t>> postcard_page(std::string_view kind, unsigned index) const;

  DeviceModel& model_;
  ZenohDeviceOptions options_;
  std::string key_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  ZenohDeviceCounts counts_;
};

}  // namespace zarn::sim
