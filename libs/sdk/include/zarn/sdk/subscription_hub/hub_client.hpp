#pragma once
// What the subscription hub needs of one connected device: open a raw stream by path, read a resource once,
// look a path up in the advertised resource table, and the two rate-control calls. `hub_client_for` puts the
// device client behind it; tests put fakes of their own there (counting opened and cancelled streams).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "zarn/client/capability/model.hpp"
#include "zarn/client/error.hpp"
#include "zarn/runtime/asio.hpp"
#include "zarn/runtime/detail/wait.hpp"
#include "zarn/sdk/resource_info.hpp"

namespace zarn::client {
class ClientDevice;
}

namespace zarn::sdk {

// One message of a hub channel: the payload bytes exactly as they arrived, shared by every receiver.
using HubMessage = std::shared_ptr<const std::vector<std::uint8_t>>;

// A held device stream. Destroying it gives the device stream back (the client then cancels it).
// The hub waits on it through the runtime's readiness protocol, so that it can move each payload on in the
// thread that delivers it.
class HubRawStream {
 public:
  virtual ~HubRawStream() = default;
  virtual std::uint16_t stream_id() const = 0;
  // The next payload if one is ready, without waiting: Lagged (with its count) when the stream's own receiver
  // fell behind, Disconnected once the client closed the stream; none when nothing is pending.
  virtual std::optional<std::expected<HubMessage, client::ClientError>> poll() = 0;
  // Queues `w`, woken (at once when poll would give something) from a thread that holds no lock of the
  // stream, so the wake may poll.
  virtual void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) = 0;
  virtual void unsubscribe(const rt::detail::Waiter* w) = 0;
};

class HubClient {
 public:
  virtual ~HubClient() = default;
  // PathNotFound when the device does not advertise the path.
  virtual std::expected<std::unique_ptr<HubRawStream>, client::ClientError> subscribe_raw(std::string_view path) = 0;
  // The undecoded reply payload of a GET; blocking.
  virtual std::expected<std::vector<std::uint8_t>, client::ClientError> get_raw(std::string_view path) = 0;
  // The advertised resource of that path (one leading '/' ignored, byte-exact otherwise), or none.
  virtual std::optional<ResourceInfo> find_resource(std::string_view path) const = 0;
  // The streams whose rate the firmware can change; none when it has no rate control.
  virtual std::expected<std::optional<std::vector<client::RateCapability>>, client::ClientError>
  stream_rate_capabilities() = 0;
  // Asks the device to send the stream at `hz` (0: native); the rate it applied. Blocking.
  virtual std::expected<std::uint16_t, client::ClientError> request_stream_rate(std::string_view path,
                                                                               std::uint16_t hz) = 0;
};

using HubClientPtr = std::shared_ptr<HubClient>;

// The device client of one connected device as the hub uses it.
HubClientPtr hub_client_for(std::shared_ptr<client::ClientDevice> device);

}  // namespace zarn::sdk
