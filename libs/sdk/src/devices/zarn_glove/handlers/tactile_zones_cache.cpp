// tactile_zones_cache: republishes every tactile zones frame of the current layout and keeps the recent ones in
// the process-wide cache; a frame of another layout is not published and empties the device's queue.
#include "devices/zarn_glove/handlers/tactile_zones_cache.hpp"

#include <mutex>

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/handler_loop.hpp"

namespace zarn::sdk::glove {
namespace {

constexpr std::string_view kTactileZonesCacheTarget = "zarn_sdk::devices::zarn_glove::handlers::tactile_zones_cache";

}  // namespace

// A device's queue is created by its first frame. Order in the queue is order of arrival, not of
// timestamps, and lookup relies on the back being the latest arrival.
void TactileZonesCache::push(std::string_view serial, ZonesFrame frame) {
  std::unique_lock lock(mu_);
  auto it = queues_.find(serial);
  if (it == queues_.end()) it = queues_.emplace(std::string(serial), std::deque<ZonesFrame>{}).first;
  it->second.push_back(std::move(frame));
  while (it->second.size() > kPerDevice) it->second.pop_front();
}

// Erases the map entry itself; lookup returns null for the device until the next push. An unknown
// serial is ignored.
void TactileZonesCache::remove(std::string_view serial) {
  std::unique_lock lock(mu_);
  if (auto it = queues_.find(serial); it != queues_.end()) queues_.erase(it);
}

ZonesFrame TactileZonesCache::lookup(std::string_view serial, std::uint64_t timestamp_us) const {
  std::shared_lock lock(mu_);
  auto it = queues_.find(serial);
  if (it == queues_.end() || it->second.empty()) return nullptr;
  const auto& q = it->second;
  if (timestamp_us != 0) {
    // Searches from the back, so the first match is the latest arrival that fits. With stamps 100,
    // 200, 300 a time of 250 gives 200, while 50 matches nothing and falls through to 300.
    for (auto f = q.rbegin(); f != q.rend(); ++f) {
      const std::uint64_t t = (*f)->header.timestamp_us;
      // A frame stamped 0 has no usable time and never matches here, though it can still be
      // returned as the last one below.
      if (t > 0 && t <= timestamp_us) return *f;
    }
  }
  return q.back();
}

TactileZonesCache& tactile_zones_cache() {
  // Initialisation of a local static is thread-safe, and since the object is never destroyed, a
  // task still running at process exit can go on using it.
  static auto* cache = new TactileZonesCache;  // outlives every handler task
  return *cache;
}

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tactile_zones_cache_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  const std::string serial = store->serial();
  auto step = [serial](const std::vector<std::uint8_t>& bytes) -> std::optional<HubMessage> {
    auto zones = core::deserialize_postcard<core::schemas::TactileZones>(bytes);
    if (!zones) {
      rt::log::warn(kTactileZonesCacheTarget, "tactile_zones_cache: failed to deserialize TactileZones: {}",
                    core::to_string(zones.error()));
      return std::nullopt;
    }
    if (check_tactile_zones_layout(serial, *zones) != TactileLengthClass::Accepted) {
      // Without this, lookup would go on handing out frames from before the layout changed, as no
      // accepted frame arrives to push them out.
      tactile_zones_cache().remove(serial);
      return std::nullopt;
    }
    // The decoded frame is moved once into shared, read-only storage; the cache and the encoding
    // below both read that one object.
    auto frame = std::make_shared<const core::schemas::TactileZones>(std::move(*zones));
    // Cached before the message goes out, so a subscriber acting on the message can already look
    // the frame up.
    tactile_zones_cache().push(serial, frame);
    return encode_message(*frame);
  };
  HandlerLoop loop{.target = kTactileZonesCacheTarget,
                   .lagged_text = "tactile_zones_cache handler lagged {} messages",
                   .closed_text = "tactile_zones_cache handler: source closed",
                   .serial = serial,
                   .lag_topic = "tactile_zones_cache"};
  inputs.clear();
  return start_handler_loop(runtime, std::move(upstream), kTactileCapacity, std::move(step), std::move(loop));
}

}  // namespace zarn::sdk::glove
