#pragma once
// The process-wide manager of connected devices. It keeps every device under a caller-chosen alias,
// announces connections and disconnections, and closes devices again.
//
//   auto& m = DeviceManager::manager();
//   auto events = m.subscribe_events();                 // sees what happens from now on, in order
//   auto dev = m.register_custom("left", device);       // or a connect operation
//   m.disconnect("left", DisconnectReason::UserInitiated);
//
// Aliases: a free alias is taken; one held by a connected device is refused (Protocol "Alias '<alias>'
// already in use by a connected device"); one held by a device that is no longer connected is taken over
// (logged at info). A device whose session ends by itself only produces a Disconnected event: its record
// stays registered, answering "not connected", until it is replaced or removed.
//
// One reader-writer lock guards both maps. Events of a removal are sent while it is held, so a subscriber
// sees an event only after the maps have changed; backends are closed after it is released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/client/device/connect_options.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/manager/connection_event.hpp"
#include "zarn/client/message/dispatcher.hpp"
#include "zarn/runtime/broadcast.hpp"

namespace zarn::client {

inline constexpr std::size_t kConnectionEventCapacity = 64;

// How a connect through the publish/subscribe layer opens its session: another process's router endpoint,
// the role (0 auto, 1 direct, 2 attach only; others direct) and whether a router this process opens listens
// for other processes (non-zero flag).
struct ZenohConnectOptions {
  std::optional<std::string> ip;
  std::uint8_t mode = 0;
  std::uint8_t flag = 0;
};

// The options unchanged when their automatic time-sync interval is one a session can run with (absent, or
// at least 100 ms; over an hour is taken with a warning), else InvalidConfig.
std::expected<ConnectOptions, ClientError> validate(ConnectOptions options);

// What the stream layer starts a device stream with: the sending side of a fresh broadcast channel of room 1
// for the stream's raw messages, one subscriber, a zero field, the stream id and the caller's flag byte.
struct StreamSlot {
  StreamSender sender;
  std::uint32_t subscribers = 1;
  std::uint16_t reserved = 0;
  std::uint16_t stream_id = 0;
  std::uint8_t flag = 0;
};
StreamSlot new_stream_slot(std::uint16_t stream_id, std::uint8_t flag);

class DeviceManager {
 public:
  // The process-wide manager, created on first use and never destroyed.
  static DeviceManager& manager();

  // A manager of its own (tests use one each, to stay apart).
  DeviceManager();
  ~DeviceManager();  // out of line: its members' teardown is large, and tests make managers in many units
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Every connect blocks until the device's session is open, its capability table negotiated and its alias
  // registered; then it sends Connected and returns the record. A failure after the session opened closes
  // it again. Absent options are the defaults.
  //
  // A native device by "ip:port"; its serial number is the one the device reports, else the address.
  // Its Connected event names transport Udp.
  std::expected<std::shared_ptr<ClientDevice>, ClientError> connect(std::string_view alias, std::string_view address,
                                                                    std::optional<ConnectOptions> options = {});
  // A discovered device, by its endpoint's transport: a Zenoh endpoint is `connect_zenoh` with its address
  // and the Zenoh options (the ConnectOptions unused); a CppNative one is refused with a Protocol error naming
  // its own entry point. Its serial number is the one the device reports, else `serial_number`. The record
  // keeps the caller's endpoint; the event names the endpoint's transport.
  std::expected<std::shared_ptr<ClientDevice>, ClientError> connect_endpoint(std::string_view alias,
                                                                             std::string_view serial_number,
                                                                             const DeviceEndpoint& endpoint,
                                                                             std::optional<ConnectOptions> options = {},
                                                                             const ZenohConnectOptions& zenoh = {});
  // A device through the publish/subscribe layer (zenoh_connect.hpp): with an address naming port 7447 a
  // device session of its own (its endpoint "udp/<host>:7447", or "<ZARN_ZENOH_PROTO>/<address>"), with
  // another address one that only attaches, without one the process-wide session. The record's address is
  // "zenoh://<key-safe serial>"; its serial number the one the device reports, else the key-safe one. Its
  // Connected event names transport Zenoh. `summary_deadline` bounds the capability summary (tests shorten it).
  std::expected<std::shared_ptr<ClientDevice>, ClientError> connect_zenoh(
      std::string_view alias, std::string_view serial_number, std::optional<std::string_view> address,
      std::uint8_t mode, std::optional<std::string_view> ip, std::uint8_t flag,
      std::chrono::milliseconds summary_deadline = std::chrono::seconds(15));
  // `connect_zenoh` without an address, mode 0, no router endpoint, flag 1: attach to a device another
  // process shares.
  std::expected<std::shared_ptr<ClientDevice>, ClientError> connect_zenoh_attach(std::string_view alias,
                                                                                 std::string_view serial_number);

  // Registers a record built elsewhere under the alias with the record's own serial number. No event.
  std::expected<void, ClientError> register_custom(std::string_view alias, std::shared_ptr<ClientDevice> device);

  // Removes the alias and closes its device, with a Disconnected event. An alias that is not registered is
  // no error and sends nothing. The result is a native session's close result; other backends succeed.
  std::expected<void, ClientError> disconnect(std::string_view alias, DisconnectReason reason);
  // The same, only when the alias still names this very record; whether it acted.
  std::expected<bool, ClientError> remove_if_current(std::string_view alias, const std::shared_ptr<ClientDevice>& device,
                                                     DisconnectReason reason);
  // Removes and closes without an event, only when the alias still names this very record; the removed
  // device's serial number, or nothing when it did not act.
  std::expected<std::optional<std::string>, ClientError> detach_if_current(std::string_view alias,
                                                                           const std::shared_ptr<ClientDevice>& device);

  // (alias, serial number) pairs.
  std::vector<std::pair<std::string, std::string>> aliases() const;
  // The aliases whose devices are connected, with their records, in alias order.
  std::vector<std::pair<std::string, std::shared_ptr<ClientDevice>>> connected_aliases() const;
  // A new receiver: it sees the events sent from now on.
  rt::broadcast::Receiver<ConnectionEvent> subscribe_events() const;

  // True while the device is reachable; never blocks on the device.
  static bool is_connected(const ClientDevice& device);

 private:
  struct Removed;

  std::expected<std::shared_ptr<ClientDevice>, ClientError> connect_native(std::string_view alias,
                                                                           std::string fallback_serial,
                                                                           DeviceEndpoint endpoint,
                                                                           std::optional<ConnectOptions> options,
                                                                           bool own_endpoint);

  // Registers under the write lock (the alias rules above), then sends `connected` while still holding it,
  // so that no subscriber sees a device's Disconnected before its Connected.
  std::expected<void, ClientError> register_alias(std::string_view alias, std::shared_ptr<ClientDevice> device,
                                                  std::optional<ConnectionEvent> connected = std::nullopt);
  // Takes the alias out of both maps when it names `only` (any record when null); sends the event when
  // `reason` is given, still under the lock.
  std::optional<Removed> take(std::string_view alias, const ClientDevice* only, std::optional<DisconnectReason> reason);
  static std::expected<void, ClientError> close(Removed& removed);
  void announce(ConnectionEvent event) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ClientDevice>, std::less<>> devices_;
  std::map<std::string, std::string, std::less<>> aliases_;
  rt::broadcast::Sender<ConnectionEvent> events_;
};

}  // namespace zarn::client
