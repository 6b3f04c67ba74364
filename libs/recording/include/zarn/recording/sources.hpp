#pragma once
// The two kinds of recording source, each over an untyped receiving end and the entry of its schema type:
// SubscriptionSource over an SDK subscription (device and global scopes), TypedStreamSource over a device
// client stream (published observations). The factories of schema_dispatch.hpp make them.
//
// SubscriptionSource: a released subscription ends at once; a lag is counted (stream statistics and
// lost_messages), warned and read past; a device that left the hub ends the source once the channel has
// given what it still held. TypedStreamSource: a lag is an error outcome ("Internal error: Subscription
// lagged by n messages") and counted in lost_messages; only the channel's close ends it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "zarn/client/stream/stream_hold.hpp"
#include "zarn/core/schemas/typed_payload.hpp"
#include "zarn/recording/recordable.hpp"
#include "zarn/recording/source.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/subscription/subscription.hpp"

namespace zarn::recording {

// An SDK subscription seen from a recording source: its untyped receive as a branch.
class RecordedSubscription : public sdk::SubscriptionBase {
 public:
  using SubscriptionBase::SubscriptionBase;
  explicit RecordedSubscription(SubscriptionBase base) : SubscriptionBase(std::move(base)) {}
  using SubscriptionBase::decode_message;
  using SubscriptionBase::MessageBranch;
  using SubscriptionBase::try_recv_message;
};

class SubscriptionSource final : public RecordingSubscription {
 public:
  SubscriptionSource(RecordedSubscription sub, const RecordableSchema& schema);

  std::size_t drain() override;
  std::uint64_t lost_messages() const override { return sub_.lagged_messages(); }
  const RecordedSubscription& subscription() const { return sub_; }

 private:
  std::optional<NextOutcome> poll_next(bool started) override;
  void subscribe_next(const std::shared_ptr<rt::detail::Waiter>& w) override;
  void unsubscribe_next(const rt::detail::Waiter* w) override;

  RecordedSubscription sub_;
  const RecordableSchema* schema_;
};

class TypedStreamSource final : public RecordingSubscription {
 public:
  TypedStreamSource(client::StreamHold hold, core::schemas::PayloadEncoding encoding, const RecordableSchema& schema);

  std::size_t drain() override;
  std::uint64_t lost_messages() const override { return lost_; }

  // The non-waiting receive of the stream, the client's error made an SdkError: NoData when nothing waits,
  // Disconnected once closed, DeserializeError "from client", Internal "Subscription lagged by n messages".
  std::expected<core::schemas::SchemaValue, sdk::SdkError> published_try_recv();

 private:
  std::optional<NextOutcome> poll_next(bool started) override;
  void subscribe_next(const std::shared_ptr<rt::detail::Waiter>& w) override;
  void unsubscribe_next(const rt::detail::Waiter* w) override;
  std::expected<core::schemas::SchemaValue, sdk::SdkError> decoded(client::StreamHold::Received m);

  client::StreamHold hold_;
  core::schemas::PayloadEncoding encoding_;
  const RecordableSchema* schema_;
  std::uint64_t lost_ = 0;
};

}  // namespace zarn::recording
