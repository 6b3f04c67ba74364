// The two roads of `sub`: a subscription of a virtual topic whose frames come as the JSON values of the schema
// id's type, and a device stream decoded by schema id.
#include <utility>

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/sub/sub.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/sdk/subscription/value_subscription.hpp"

namespace zarn::cli::sub {

std::expected<std::optional<std::unique_ptr<FrameSource>>, Error> open_virtual_source(const sdk::Device& device,
                                                                                     std::string_view topic,
                                                                                     core::schemas::SchemaId schema) {
  // The conversion table's types are the subscribable ones; any other id has no typed road.
  const core::schemas::SchemaOps* ops = core::schemas::convertible_schema_ops(schema);
  if (!ops) return std::optional<std::unique_ptr<FrameSource>>{};
  auto sub = sdk::device_subscribe_value(device, topic, *ops);
  if (!sub) return std::unexpected(Error(sub.error().to_string()));
  return std::optional<std::unique_ptr<FrameSource>>(
      make_source(std::move(*sub), [](std::expected<core::json::Value, sdk::SdkError> frame, SubItem& out) {
        if (!frame) {
          out = std::unexpected(frame.error().to_string());
          return;
        }
        out->value = std::move(*frame);
      }));
}

asio::awaitable<std::expected<std::unique_ptr<FrameSource>, Error>> open_raw_source(
    const sdk::Device& device, std::string_view topic, std::optional<core::schemas::SchemaId> schema,
    core::schemas::PayloadEncoding encoding) {
  auto stream = client::subscribe_raw(device.client_device(), topic);
  if (!stream) {
    if (stream.error().kind == client::ClientError::Kind::PathNotFound) {
      co_return std::unexpected(Error(sdk::SdkError::path_not_found(std::string(topic)).to_string()));
    }
    co_return std::unexpected(Error(stream.error().to_string()));
  }
  // Decoded where it is printed: a frame crosses no further hop between the stream's channel and the printer.
  // A device stream is a broadcast channel, which wakes its waiters after its lock is released.
  const core::schemas::SchemaOps* ops = schema ? core::schemas::convertible_schema_ops(*schema) : nullptr;
  co_return make_source(
      std::move(*stream),
      [ops, encoding](client::StreamHold::Received item, SubItem& out) {
        if (!item) {
          out = std::unexpected(item.error().to_string());
          return;
        }
        const auto& payload = *item;
        decode_raw_frame(ops, encoding, payload ? std::span<const std::uint8_t>(*payload) : std::span<const std::uint8_t>(),
                         *out);
      },
      /*wakes_unlocked=*/true);
}

}  // namespace zarn::cli::sub
