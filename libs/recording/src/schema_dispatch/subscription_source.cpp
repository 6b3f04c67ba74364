// The recording source over an SDK subscription (device and global scopes).
#include <string>
#include <utility>

#include "../event.hpp"
#include "record_of.hpp"
#include "zarn/recording/sources.hpp"

namespace zarn::recording {

SubscriptionSource::SubscriptionSource(RecordedSubscription sub, const RecordableSchema& schema)
    : sub_(std::move(sub)), schema_(&schema) {}

std::optional<NextOutcome> SubscriptionSource::poll_next(bool started) {
  RecordedSubscription::MessageBranch receive{&sub_, started};
  auto m = receive.poll();
  if (!m) return std::nullopt;
  core::schemas::SchemaValue value(*schema_->ops);
  if (auto e = RecordedSubscription::decode_message(std::move(*m), sub_.data_format(), value.get(),
                                                    schema_->ops->readers)) {
    if (detail::ends_source(*e)) return NextOutcome(std::nullopt);
    std::string text = e->to_string();
    log_event(rt::log::Level::Warn, kDispatchTarget, "Subscription recv error",
              {{"schema_id", std::to_string(schema_->id)}, {"error", text}});
    return NextOutcome(std::unexpected(RecordingError::encode(std::move(text))));
  }
  return NextOutcome(detail::record_of(*schema_, value));
}

void SubscriptionSource::subscribe_next(const std::shared_ptr<rt::detail::Waiter>& w) {
  RecordedSubscription::MessageBranch{&sub_, true}.subscribe(w);
}

void SubscriptionSource::unsubscribe_next(const rt::detail::Waiter* w) {
  RecordedSubscription::MessageBranch{&sub_, true}.unsubscribe(w);
}

// Whether a message decodes makes no difference to the drain (it goes on either way), so none is decoded.
std::size_t SubscriptionSource::drain() {
  return drain_recording_subscription([this] { return sub_.try_recv_message().has_value(); });
}

}  // namespace zarn::recording
