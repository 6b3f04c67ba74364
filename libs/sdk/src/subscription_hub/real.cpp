// Real-topic subscriptions: one device stream per (device, topic), shared through a broadcast channel that its
// relay feeds, counted references, and the release that gives the device stream back.

#include "subscription_hub/relay.hpp"
#include "subscription_hub/state.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {
namespace {

namespace log = rt::log;

SdkError open_error(const client::ClientError& e, std::string_view topic) {
  if (e.kind == client::ClientError::Kind::PathNotFound) return SdkError::path_not_found(std::string(topic));
  return SdkError(e);
}

// Whether the stream's sequence numbers can be read: only postcard payloads that start with a frame header.
bool tracks_sequence(std::string_view topic, const HubClient& client) {
  if (topic.starts_with('/')) return false;
  auto row = client.find_resource(topic);
  return row && stream_has_readable_seq(row->schema_id,
                                        static_cast<core::schemas::PayloadEncoding>(row->payload_encoding));
}

}  // namespace

std::expected<HubSubscription, SdkError> SubscriptionHub::State::subscribe_real(std::string_view device,
                                                                                std::string_view topic,
                                                                                const HubClientPtr& client) {
  HubKey key{std::string(device), std::string(topic)};
  {
    std::shared_lock lock(real_mu);
    if (auto it = real.find(key); it != real.end()) {
      auto n = it->second.ref_count->fetch_add(1) + 1;
      log::debug(kHubTarget, "Reusing subscription for '{}' on device '{}' (stream_id={}, ref_count={})", topic,
                 device, it->second.stream_id, n);
      return reference_of(it->second, it->second.stream_id);
    }
  }
  log::debug(kHubTarget, "Creating new subscription for '{}' on device '{}'", topic, device);
  auto raw = client->subscribe_raw(topic);
  if (!raw) return std::unexpected(open_error(raw.error(), topic));
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(kHubChannelCapacity);
  StreamSeqStatsPtr stats = tracks_sequence(topic, *client) ? stream_stats_entry(device, topic) : nullptr;
  const std::uint16_t stream_id = (*raw)->stream_id();
  auto stale = std::make_shared<std::atomic<bool>>(false);
  auto ended = make_end_flag();
  auto relay = TopicRelay::start({weak_from_this(), key.first, key.second, stale, ended}, std::move(*raw), tx, stats);
  std::unique_lock lock(real_mu);
  if (auto it = real.find(key); it != real.end()) {
    relay->stop();  // gives the second device stream back
    it->second.ref_count->fetch_add(1);
    log::debug(kHubTarget, "Reusing subscription for '{}' on device '{}' (race resolved, stream_id={})", topic, device,
               it->second.stream_id);
    return reference_of(it->second, it->second.stream_id);
  }
  set_stream_seq_stride(device, topic, 1);
  if (ended->load()) return HubSubscription{std::move(rx), stream_id, std::move(stale)};  // sees the end at once
  real.emplace(std::move(key), RealSubscriptionEntry{std::move(tx), std::move(relay),
                                                     std::make_shared<std::atomic<std::uint64_t>>(1), stale, stream_id,
                                                     std::nullopt});
  log::debug(kHubTarget, "Created subscription for '{}' on device '{}' (stream_id={})", topic, device, stream_id);
  return HubSubscription{std::move(rx), stream_id, std::move(stale)};
}

void SubscriptionHub::State::release(std::string_view device, std::string_view topic,
                                     const std::atomic<bool>* entry) {
  if (device == kGlobalDeviceName) {
    release_virtual(device, topic, entry);
    return;
  }
  const HubKey key{std::string(device), std::string(topic)};
  auto is_own = [entry](const auto& e) { return entry == nullptr || e.stale.get() == entry; };
  bool virtual_entry = false;
  {
    std::shared_lock lock(virtual_mu);
    auto it = virtuals.find(key);
    virtual_entry = it != virtuals.end() && is_own(it->second);
  }
  if (virtual_entry) {
    release_virtual(device, topic, entry);
    return;
  }
  bool real_entry = false;
  {
    std::shared_lock lock(real_mu);
    real_entry = real.contains(key);
  }
  if (!real_entry) {
    auto type = device_type_of(device);
    if (!type) return;
    if (find_def(*type, topic) != nullptr) release_virtual(device, topic, entry);
    return;
  }
  std::unique_lock lock(real_mu);
  auto it = real.find(key);
  if (it == real.end() || !is_own(it->second)) return;
  auto& e = it->second;
  const auto old = e.ref_count->fetch_sub(1);
  if (old == 0) {
    e.ref_count->fetch_add(1);
    log::warn(kHubTarget, "Attempted to release subscription for '{}' on device '{}' with ref_count already 0", topic,
              device);
    return;
  }
  log::debug(kHubTarget, "Releasing subscription for '{}' on device '{}' (ref_count: {} -> {})", topic, device, old,
             old - 1);
  if (old == 1) {
    log::debug(kHubTarget, "Cleaning up subscription for topic '{}' on device '{}'", topic, device);
    e.relay->stop();
    real.erase(it);
  }
}

std::expected<HubSubscription, SdkError> SubscriptionHub::subscribe_real_topic(std::string_view device,
                                                                               std::string_view topic,
                                                                               const HubClientPtr& client) {
  return st_->subscribe_real(device, topic, client);
}

void SubscriptionHub::release_subscription(std::string_view device, std::string_view topic,
                                           const std::atomic<bool>* entry) {
  st_->release(device, topic, entry);
}

}  // namespace zarn::sdk
