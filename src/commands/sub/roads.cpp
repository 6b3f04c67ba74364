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
  co_return std::make_unique<RawSource>(std::move(*stream), schema, encoding);
}

}  // namespace zarn::cli::sub
