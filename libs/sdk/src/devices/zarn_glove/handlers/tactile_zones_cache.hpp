#pragma once
// The process-wide cache of each device's recent tactile zones frames, oldest first, from which the point cloud
// takes the frame that goes with a hand skeleton's time. Frames are shared read-only: a reader keeps the frame
// it took after the cache has dropped it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "zarn/core/schemas/tactile.hpp"

namespace zarn::sdk::glove {

using ZonesFrame = std::shared_ptr<const core::schemas::TactileZones>;

class TactileZonesCache {
 public:
  static constexpr std::size_t kPerDevice = 64;

  // Appends the frame and drops the oldest beyond kPerDevice.
  void push(std::string_view serial, ZonesFrame frame);
  // Drops the device's whole queue.
  void remove(std::string_view serial);
  // With a time T other than 0, the newest frame stamped in (0, T]; else, or when none is, the newest frame;
  // null when the device has none.
  ZonesFrame lookup(std::string_view serial, std::uint64_t timestamp_us) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<ZonesFrame>, std::less<>> queues_;
};

// The one cache of the process.
TactileZonesCache& tactile_zones_cache();

}  // namespace zarn::sdk::glove
