// The recording source over a device client stream (published observations).
#include <string>
#include <utility>

#include "record_of.hpp"
#include "zarn/client/stream/payload_codec.hpp"
#include "zarn/recording/sources.hpp"

namespace zarn::recording {

TypedStreamSource::TypedStreamSource(client::StreamHold hold, core::schemas::PayloadEncoding encoding,
                                     const RecordableSchema& schema)
    : hold_(std::move(hold)), encoding_(encoding), schema_(&schema) {}

// The client's decoding of a stream payload (its DEBUG record of the reason, the bare DeserializeError), then
// the client's error as the SDK's: "from client", "Subscription lagged by n messages".
std::expected<core::schemas::SchemaValue, sdk::SdkError> TypedStreamSource::decoded(client::StreamHold::Received m) {
  if (!m) {
    if (m.error().kind == client::ClientError::Kind::Lagged) lost_ += m.error().count;
    return std::unexpected(sdk::SdkError(std::move(m.error())));
  }
  core::schemas::SchemaValue value(*schema_->ops);
  if (auto failure = core::schemas::detail::read_payload_into(**m, encoding_, value.get(), schema_->ops->readers)) {
    return std::unexpected(sdk::SdkError(client::detail::stream_decode_failure(*failure)));
  }
  return value;
}

std::expected<core::schemas::SchemaValue, sdk::SdkError> TypedStreamSource::published_try_recv() {
  return decoded(hold_.try_recv());
}

std::optional<NextOutcome> TypedStreamSource::poll_next(bool /*started*/) {
  auto m = hold_.on_recv().poll();
  if (!m) return std::nullopt;
  auto value = decoded(std::move(*m));
  if (!value) {
    if (detail::ends_source(value.error())) return NextOutcome(std::nullopt);
    return NextOutcome(std::unexpected(RecordingError::encode(value.error().to_string())));
  }
  return NextOutcome(detail::record_of(*schema_, *value));
}

void TypedStreamSource::subscribe_next(const std::shared_ptr<rt::detail::Waiter>& w) { hold_.on_recv().subscribe(w); }

void TypedStreamSource::unsubscribe_next(const rt::detail::Waiter* w) { hold_.on_recv().unsubscribe(w); }

std::size_t TypedStreamSource::drain() {
  return drain_recording_subscription([this] {
    auto r = published_try_recv();
    return r.has_value() || r.error().kind == sdk::SdkErrorKind::DeserializeError;
  });
}

}  // namespace zarn::recording
