// The device client behind the hub's view of a device.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/manager/device_identity.hpp"
#include "zarn/client/manager/resource_ops.hpp"
#include "zarn/client/stream/raw_stream.hpp"
#include "zarn/sdk/subscription_hub/hub_client.hpp"

namespace zarn::sdk {
namespace {

// Owns one raw client stream and offers it through the hub's interface. Polling and waiting each
// ask the stream for its on_recv() anew, so no state of a wait is kept here; errors stay client
// errors.
class ClientRawStream final : public HubRawStream {
 public:
  explicit ClientRawStream(client::RawStream s) : stream_(std::move(s)) {}
  std::uint16_t stream_id() const override { return stream_.stream_id(); }
  std::optional<std::expected<HubMessage, client::ClientError>> poll() override { return stream_.on_recv().poll(); }
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) override { stream_.on_recv().subscribe(w); }
  void unsubscribe(const rt::detail::Waiter* w) override { stream_.on_recv().unsubscribe(w); }

 private:
  client::RawStream stream_;
};

// Forwards the hub's requests to one client device and shares its ownership, so the device stays
// alive as long as the hub or a running task holds this link.
class ClientLink final : public HubClient {
 public:
  explicit ClientLink(std::shared_ptr<client::ClientDevice> device) : device_(std::move(device)) {}

  // Takes the shared pointer itself, unlike the calls below, which only borrow the device for
  // their duration.
  std::expected<std::unique_ptr<HubRawStream>, client::ClientError> subscribe_raw(std::string_view path) override {
    auto s = client::subscribe_raw(device_, path);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::make_unique<ClientRawStream>(std::move(*s));
  }
  std::expected<std::vector<std::uint8_t>, client::ClientError> get_raw(std::string_view path) override {
    return client::get_raw(*device_, path);
  }
  // Converts the client's entry to the SDK's record, so callers on the hub's side need not know
  // the client type.
  std::optional<ResourceInfo> find_resource(std::string_view path) const override {
    auto e = client::find_resource(*device_, path);
    if (!e) return std::nullopt;
    return resource_info_of(*e);
  }
  // Has three outcomes to keep apart: a failed request, a request that worked but gave no list,
  // and a list.
  std::expected<std::optional<std::vector<client::RateCapability>>, client::ClientError> stream_rate_capabilities()
      override {
    return client::rate_capabilities(*device_);
  }
  std::expected<std::uint16_t, client::ClientError> request_stream_rate(std::string_view path,
                                                                       std::uint16_t hz) override {
    return client::set_stream_rate(*device_, path, hz);
  }

 private:
  std::shared_ptr<client::ClientDevice> device_;
};

}  // namespace

// Callers get only the interface, which keeps the client headers and both classes above local to
// this source.
HubClientPtr hub_client_for(std::shared_ptr<client::ClientDevice> device) {
  return std::make_shared<ClientLink>(std::move(device));
}

}  // namespace zarn::sdk
