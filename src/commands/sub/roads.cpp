// The two roads of `sub`: a typed subscription of a virtual topic, chosen by schema id through the conversion
// table, and a device stream decoded by schema id.
#include <utility>

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// It also reports reads of std::expected alternatives of the primitive rows as maybe-uninitialized (the same
// known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "commands/sub/sub.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/core/schemas/conversion_table.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"

namespace zarn::cli::sub {

std::expected<std::optional<std::unique_ptr<FrameSource>>, Error> open_virtual_source(const sdk::Device& device,
                                                                                     std::string_view topic,
                                                                                     core::schemas::SchemaId schema) {
  using Opened = std::expected<std::unique_ptr<FrameSource>, Error>;
  auto row = core::schemas::visit_convertible_schema(schema, [&]<class T>(std::type_identity<T>) -> Opened {
    auto sub = sdk::device_subscribe_typed<T>(device, topic);
    if (!sub) return std::unexpected(Error(sub.error().to_string()));
    return make_source(std::move(*sub), [](std::expected<T, sdk::SdkError> frame) -> SubItem {
      if (!frame) return std::unexpected(frame.error().to_string());
      return SubFrame{.value = core::schemas::to_json_value(*frame)};
    });
  });
  if (!row) return std::optional<std::unique_ptr<FrameSource>>{};
  if (!*row) return std::unexpected(std::move(row->error()));
  return std::optional<std::unique_ptr<FrameSource>>(std::move(**row));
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
  // Read in the loop's own task: a frame crosses no further hop between the stream's channel and the printer.
  co_return make_source(std::move(*stream), [schema, encoding](client::StreamHold::Received item) -> SubItem {
    if (!item) return std::unexpected(item.error().to_string());
    const auto& payload = *item;
    return decode_raw_frame(schema, encoding,
                            payload ? std::span<const std::uint8_t>(*payload) : std::span<const std::uint8_t>());
  });
}

}  // namespace zarn::cli::sub
