#pragma once
// A consumer's typed view of one hub entry: its own receiver on the entry's channel, the payload encoding by
// which it decodes each message into T, and one reference of the entry until it is released (explicitly or
// when the handle is destroyed). Move-only; used by one task at a time.
//
//   auto sub = sdk::device_subscribe_typed<TactileFrame>(dev, "tactile");   // device/typed_subscribe.hpp
//   auto f = sub->try_recv();          // NoData when nothing waits
//   auto g = co_await sub->recv();     // waits; Disconnected once the stream has ended
//   co_await rt::select_biased(token.on_cancelled(), sub->on_recv());   // a fired token wins, nothing is lost
//   sub->set_rate(30);                 // the rate the device applied
//
// A released handle reports StreamClosed, a handle whose device was unregistered Disconnected (both before the
// channel is looked at); a lag is counted and skipped; a payload that does not decode is consumed and reported.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "zarn/core/schemas/typed_payload.hpp"
#include "zarn/runtime/broadcast.hpp"
#include "zarn/sdk/error.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk {

// Decodes one payload by the subscription's encoding: 0 postcard, 1 JSON, anything else le_bytes.
template <class T>
std::expected<T, SdkError> subscription_decode(std::span<const std::uint8_t> payload, std::uint8_t encoding) {
  auto v = core::schemas::decode_typed_payload<T>(payload, static_cast<core::schemas::PayloadEncoding>(encoding));
  if (!v) return std::unexpected(SdkError::deserialize_error(std::move(v.error())));
  return std::move(*v);
}

// The part of a subscription that does not depend on its type.
class SubscriptionBase {
 public:
  SubscriptionBase(std::string topic, std::string device_name, SubscriptionHubPtr hub, HubSubscription sub,
                   std::uint8_t data_format);
  SubscriptionBase(SubscriptionBase&& o) noexcept;
  SubscriptionBase& operator=(SubscriptionBase&& o) noexcept;
  SubscriptionBase(const SubscriptionBase&) = delete;
  SubscriptionBase& operator=(const SubscriptionBase&) = delete;
  ~SubscriptionBase();

  const std::string& topic() const { return topic_; }
  const std::string& device_name() const { return device_name_; }
  std::uint16_t stream_id() const { return stream_id_; }
  std::uint8_t data_format() const { return data_format_; }
  bool released() const { return released_; }
  // Messages this handle lost to lag (each also counted in the stream statistics).
  std::uint64_t lagged_messages() const { return lagged_; }
  // A handle whose device leaves the hub then delivers what its channel still holds and ends at the close,
  // instead of ending at once (a recording keeps the last frames before a disconnect). Released still ends at once.
  void read_until_closed() { read_until_closed_ = true; }

  // Gives the entry reference back, once.
  void release();
  // The hub's rate change of the stream behind the handle; StreamClosed once released.
  std::expected<std::uint16_t, SdkError> set_rate(std::uint16_t requested_hz) const;

 protected:
  // One receive of the next message, as a select branch: the released and stale checks run at its first poll
  // only; an abandoned receive consumes nothing.
  struct MessageBranch {
    using value_type = std::expected<HubMessage, SdkError>;
    SubscriptionBase* sub;
    bool started = false;
    std::optional<value_type> poll();
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w);
    void unsubscribe(const rt::detail::Waiter* w);
  };
  std::expected<HubMessage, SdkError> try_recv_message();
  // The receive of a MessageBranch, waiting on the calling thread with the handle's one waiter.
  std::expected<HubMessage, SdkError> blocking_recv_message();

  // The receive branch of a subscription: its next message, made a V by Owner's decoded() (which befriends it).
  template <class Owner, class V>
  struct DecodedBranch {
    using value_type = std::expected<V, SdkError>;
    MessageBranch inner;
    Owner* self;
    std::optional<value_type> poll() {
      auto m = inner.poll();
      if (!m) return std::nullopt;
      return self->decoded(std::move(*m));
    }
    void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) { inner.subscribe(w); }
    void unsubscribe(const rt::detail::Waiter* w) { inner.unsubscribe(w); }
  };
  // Fills `value` from the message (the decoding of subscription_decode); the failure, or the receive's error.
  static std::optional<SdkError> decode_message(std::expected<HubMessage, SdkError> m, std::uint8_t format,
                                                void* value, const core::schemas::detail::PayloadReaders& readers);

 private:
  // Takes what the channel holds now, counting lags; none when nothing waits.
  std::optional<std::expected<HubMessage, SdkError>> take();
  // The released and stale checks before a receive.
  std::optional<SdkError> ended() const;

  std::string topic_;
  std::string device_name_;
  SubscriptionHubPtr hub_;
  StaleFlag stale_;
  bool released_ = false;
  std::optional<rt::broadcast::Receiver<HubMessage>> receiver_;
  std::uint16_t stream_id_ = 0;
  std::uint8_t data_format_ = 0;
  std::uint64_t lagged_ = 0;
  bool read_until_closed_ = false;
  // A blocked thread's waiter, made at its first wait and armed again for each: a frame allocates none.
  std::shared_ptr<rt::detail::BlockingWaiter> wake_;
};

template <class T>
class Subscription : public SubscriptionBase {
 public:
  using SubscriptionBase::SubscriptionBase;

  std::expected<T, SdkError> try_recv() { return decoded(try_recv_message()); }

  using RecvBranch = DecodedBranch<Subscription, T>;
  RecvBranch on_recv() { return RecvBranch{MessageBranch{this}, this}; }

  asio::awaitable<std::expected<T, SdkError>> recv() { return rt::detail::await_one(on_recv()); }
  // The same wait from a plain thread.
  std::expected<T, SdkError> blocking_recv() { return decoded(blocking_recv_message()); }

 private:
  friend RecvBranch;
  std::expected<T, SdkError> decoded(std::expected<HubMessage, SdkError> m) const {
    T value{};
    if (auto e = decode_message(std::move(m), data_format(), &value, core::schemas::detail::payload_readers<T>)) {
      return std::unexpected(std::move(*e));
    }
    return value;
  }
};

}  // namespace zarn::sdk
