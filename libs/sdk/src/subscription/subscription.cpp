// The typed subscription handle's untyped part: receives, lag accounting, release and rate change.

#include "zarn/sdk/subscription/subscription.hpp"

#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"

namespace zarn::sdk {
namespace {

constexpr std::string_view kSubscriptionTarget = "zarn_sdk::subscription";

}  // namespace

SubscriptionBase::SubscriptionBase(std::string topic, std::string device_name, SubscriptionHubPtr hub,
                                   HubSubscription sub, std::uint8_t data_format)
    : topic_(std::move(topic)),
      device_name_(std::move(device_name)),
      hub_(std::move(hub)),
      stale_(std::move(sub.stale)),
      receiver_(std::move(sub.receiver)),
      stream_id_(sub.stream_id),
      data_format_(data_format) {}

// The source is marked as released and loses its receiver, so its destructor does not give up the
// hub reference that now belongs to this handle, and receiving from it reports a closed stream.
SubscriptionBase::SubscriptionBase(SubscriptionBase&& o) noexcept
    : topic_(std::move(o.topic_)),
      device_name_(std::move(o.device_name_)),
      hub_(std::move(o.hub_)),
      stale_(std::move(o.stale_)),
      released_(std::exchange(o.released_, true)),
      receiver_(std::move(o.receiver_)),
      stream_id_(o.stream_id_),
      data_format_(o.data_format_),
      lagged_(o.lagged_),
      read_until_closed_(o.read_until_closed_),
      wake_(std::move(o.wake_)) {
  o.receiver_.reset();
}

SubscriptionBase& SubscriptionBase::operator=(SubscriptionBase&& o) noexcept {
  if (this != &o) {
    // The old subscription is given up first, while the names, hub and stale flag still describe
    // it; after the assignments below, release() would act on the new one.
    receiver_.reset();
    release();
    topic_ = std::move(o.topic_);
    device_name_ = std::move(o.device_name_);
    hub_ = std::move(o.hub_);
    stale_ = std::move(o.stale_);
    released_ = std::exchange(o.released_, true);
    receiver_ = std::move(o.receiver_);
    o.receiver_.reset();
    stream_id_ = o.stream_id_;
    data_format_ = o.data_format_;
    lagged_ = o.lagged_;
    read_until_closed_ = o.read_until_closed_;
    wake_ = std::move(o.wake_);
  }
  return *this;
}

SubscriptionBase::~SubscriptionBase() {
  // The receiver goes before the hub is told, so that this handle no longer counts as a reader
  // when the hub handles the release.
  receiver_.reset();
  release();
}

// Runs its effect once per handle: the flag is set before the call, and moved-from handles arrive
// with it already set. The address of the stale flag goes along with the names to tell which
// instance was held.
void SubscriptionBase::release() {
  if (released_) return;
  released_ = true;
  if (hub_) hub_->release_subscription(device_name_, topic_, stale_.get());
}

std::expected<std::uint16_t, SdkError> SubscriptionBase::set_rate(std::uint16_t requested_hz) const {
  if (released_ || !hub_) return std::unexpected(SdkError::stream_closed());
  return hub_->set_stream_rate(device_name_, topic_, requested_hz);
}

// Takes what is ready without waiting; nullopt means nothing is there now. A lag is not returned
// to the caller: it is added to this handle's count and to the shared statistics, then the loop
// reads on. Callers must have checked ended() first, since the receiver is used unchecked.
std::optional<std::expected<HubMessage, SdkError>> SubscriptionBase::take() {
  for (;;) {
    auto r = receiver_->try_recv();
    if (!r) return std::nullopt;
    if (*r) return std::move(**r);
    if (r->error().is_closed()) return std::unexpected(SdkError::disconnected());
    lagged_ += r->error().lagged;
    add_lagged_messages(device_name_, topic_, r->error().lagged);
    rt::log::warn(kSubscriptionTarget, "Subscription for '{}' lagged {} messages", topic_, r->error().lagged);
  }
}

// With `read_until_closed_` set, the stale flag is ignored, so messages still in the channel can
// be read before its closing is reported.
std::optional<SdkError> SubscriptionBase::ended() const {
  if (released_ || !receiver_) return SdkError::stream_closed();
  if (!read_until_closed_ && stale_ && stale_->load()) return SdkError::disconnected();
  return std::nullopt;
}

std::expected<HubMessage, SdkError> SubscriptionBase::try_recv_message() {
  if (auto e = ended()) return std::unexpected(std::move(*e));
  if (auto m = take()) return std::move(*m);
  return std::unexpected(SdkError::no_data());
}

// The stale flag is looked at once, before the loop; after that, only a message or the closing of
// the channel ends the wait.
std::expected<HubMessage, SdkError> SubscriptionBase::blocking_recv_message() {
  if (auto e = ended()) return std::unexpected(std::move(*e));
  for (;;) {
    if (auto m = take()) return std::move(*m);
    // One waiter is made on first need and kept for later calls, hence the rearm before each use.
    if (!wake_) wake_ = std::make_shared<rt::detail::BlockingWaiter>();
    wake_->rearm();
    receiver_->on_recv().subscribe(wake_);
    wake_->wait();
    receiver_->on_recv().unsubscribe(wake_.get());
  }
}

// Here nullopt is the good outcome, with the result written to `value`. A failed receive passes
// its own error on; an empty error text from the decoder counts as success. `value` must point to
// an object of the type `readers` was made for.
std::optional<SdkError> SubscriptionBase::decode_message(std::expected<HubMessage, SdkError> m, std::uint8_t format,
                                                         void* value,
                                                         const core::schemas::detail::PayloadReaders& readers) {
  if (!m) return std::move(m.error());
  std::string error = core::schemas::detail::decode_payload_into(**m, static_cast<core::schemas::PayloadEncoding>(format),
                                                                 value, readers);
  if (error.empty()) return std::nullopt;
  return SdkError::deserialize_error(std::move(error));
}

std::optional<std::expected<HubMessage, SdkError>> SubscriptionBase::MessageBranch::poll() {
  // ended() is asked on the first poll only. That check also guards the receiver, which take() and
  // the two methods below use without testing it.
  if (!started) {
    started = true;
    if (auto e = sub->ended()) return std::unexpected(std::move(*e));
  }
  return sub->take();
}

void SubscriptionBase::MessageBranch::subscribe(const std::shared_ptr<rt::detail::Waiter>& w) {
  sub->receiver_->on_recv().subscribe(w);
}

void SubscriptionBase::MessageBranch::unsubscribe(const rt::detail::Waiter* w) {
  sub->receiver_->on_recv().unsubscribe(w);
}

}  // namespace zarn::sdk
