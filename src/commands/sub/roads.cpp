// The two roads of `sub`: a subscription of a virtual topic whose frames come as the JSON values of the schema
// id's type, and a device stream decoded by schema id.
#include <utility>

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "commands/sub/sub.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/core/schemas/schema_ops.hpp"
#include "zarn/sdk/subscription/value_subscription.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/task_set.hpp"

namespace zarn::cli::sub {
namespace {

// The device stream, read by one task of its own that hands each message (or the client error that ended the
// stream) to the loop. The hand-over queue holds one item: while the printer is busy the task waits, and the
// stream's own buffer fills and reports its lag, as a stream read directly would.
class RawSource final : public FrameSource {
 public:
  using Item = std::expected<client::StreamMessage, client::ClientError>;

  RawSource(client::RawStream stream, std::optional<core::schemas::SchemaId> schema,
            core::schemas::PayloadEncoding encoding)
      : schema_(schema), encoding_(encoding) {
    auto [tx, rx] = rt::mpsc::channel<Item>(1);
    rx_.emplace(std::move(rx));
    tasks_.spawn(pump(std::move(stream), std::move(tx)));
  }

 private:
  static asio::awaitable<void> pump(client::RawStream stream, rt::mpsc::Sender<Item> tx) {
    for (;;) {
      Item item = co_await stream.recv();
      const bool end = !item.has_value();
      if (!(co_await tx.send(std::move(item))) || end) co_return;
    }
  }

  std::optional<SubItem> poll() override {
    auto item = rx_->on_recv().poll();
    if (!item) return std::nullopt;
    if (!*item) return SubItem(std::unexpected(std::string("Disconnected")));
    if (!**item) return SubItem(std::unexpected((**item).error().to_string()));
    const auto& payload = ***item;
    return decode_raw_frame(schema_, encoding_, payload ? std::span<const std::uint8_t>(*payload)
                                                        : std::span<const std::uint8_t>());
  }
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { rx_->on_recv().subscribe(w); }
  void unsubscribe(const rt::detail::Waiter* w) override { rx_->on_recv().unsubscribe(w); }

  std::optional<core::schemas::SchemaId> schema_;
  core::schemas::PayloadEncoding encoding_;
  std::optional<rt::mpsc::Receiver<Item>> rx_;
  rt::TaskSet tasks_;  // last: the task goes (and drops the stream) before the queue
};

}  // namespace

std::expected<std::optional<std::unique_ptr<FrameSource>>, Error> open_virtual_source(const sdk::Device& device,
                                                                                     std::string_view topic,
                                                                                     core::schemas::SchemaId schema) {
  // The conversion table's types are the subscribable ones; any other id has no typed road.
  const core::schemas::SchemaOps* ops = core::schemas::convertible_schema_ops(schema);
  if (!ops) return std::optional<std::unique_ptr<FrameSource>>{};
  auto sub = sdk::device_subscribe_value(device, topic, *ops);
  if (!sub) return std::unexpected(Error(sub.error().to_string()));
  return std::optional<std::unique_ptr<FrameSource>>(
      make_source(std::move(*sub), [](std::expected<core::json::Value, sdk::SdkError> frame) -> SubItem {
        if (!frame) return std::unexpected(frame.error().to_string());
        return SubFrame{.value = std::move(*frame)};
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
  co_return std::make_unique<RawSource>(std::move(*stream), schema, encoding);
}

}  // namespace zarn::cli::sub
