#pragma once
// Recording sources over hub subscriptions that the test feeds: tactile frames (schema 256) with a header
// number and time, or bytes that do not decode. A recorder started with them runs as it does on devices.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/codec.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/recording/recorder.hpp"
#include "zarn/recording/sources.hpp"

namespace zarn::recording::test {

using HubBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint16_t kTactileSchema = 256;

inline HubBytes tactile_bytes(std::uint32_t seq, std::uint64_t timestamp_us, std::size_t values = 4) {
  core::schemas::TactileFrame f;
  f.header = {seq, timestamp_us, "palm"};
  f.data.assign(values, 0.25f);
  auto out = std::make_shared<std::vector<std::uint8_t>>();
  core::serialize_postcard(f, *out);
  return out;
}
// A varint that never ends: no schema decodes it.
inline HubBytes garbage() { return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF}); }

// One hub subscription per channel topic; the recorder opens them through `opener()`.
class FedSources {
 public:
  explicit FedSources(std::size_t capacity = 8192) : capacity_(capacity) {}

  rt::broadcast::Sender<HubBytes>& channel(const std::string& topic) {
    auto it = senders_.find(topic);
    if (it == senders_.end()) it = senders_.emplace(topic, rt::broadcast::channel<HubBytes>(capacity_).first).first;
    return it->second;
  }
  void send(const std::string& topic, HubBytes b) { (void)channel(topic).send(std::move(b)); }
  // Ends every source: the hub's senders go.
  void close() { senders_.clear(); }

  OpenSource opener() {
    return [this](const ChannelConfig& c) -> std::expected<RecordingSubscriptionPtr, RecordingError> {
      RecordedSubscription sub(c.topic, "ZG1TEST", nullptr,
                               sdk::HubSubscription{channel(c.topic).subscribe(), 0, stale_}, 0);
      sub.read_until_closed();
      return std::make_unique<SubscriptionSource>(std::move(sub), *recordable_schema(c.schema_id));
    };
  }

 private:
  std::size_t capacity_;
  std::map<std::string, rt::broadcast::Sender<HubBytes>> senders_;
  sdk::StaleFlag stale_ = std::make_shared<std::atomic<bool>>(false);
};

inline RecorderConfig tactile_config(const std::vector<std::string>& topics) {
  RecorderConfig c;
  for (const auto& t : topics) {
    c.channels.push_back({.topic = t, .source_path = std::nullopt, .device_sn = "ZG1TEST", .expected_rate_hz = 0,
                          .schema_id = kTactileSchema, .scope = ChannelScope::Device});
  }
  return c;
}

}  // namespace zarn::recording::test
