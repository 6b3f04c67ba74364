#pragma once
// The device bridge: shares a device this process holds with the other processes of the host, read-only.
// It answers reads and capability queries on "zarn/<sn>/**" and "zarn/<sn>/@capability", offers the
// device's streams, declares "zarn/<sn>/@alive" and puts "online" / "offline" on "zarn/<sn>/@status".
//
//   auto [tx, rx] = rt::oneshot::channel<std::monostate>();
//   auto task = spawn_task(*dev, bridge_supervisor_task(dev->serial_number(), dev, std::move(rx)));
//   ...                                    // the bridge runs until tx is used or dropped
//
// Start-ups of one process run one at a time (bridge_start_permit). Everything runs on the bridge runtime.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "zarn/client/manager/client_device.hpp"
#include "zarn/client/zenoh/capability/bridge_pages.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/runtime/mutex.hpp"
#include "zarn/runtime/oneshot.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/runtime/watch.hpp"

namespace zarn::client::zenoh {

inline constexpr std::string_view kBridgeTarget = "zarn_client::zenoh::bridge";
inline constexpr std::string_view kBridgeSupervisorTarget = "zarn_sdk::manager";

struct BridgeError {
  enum class Kind : std::uint8_t { Zenoh, DeviceFailure };
  Kind kind = Kind::DeviceFailure;
  std::string text;

  static BridgeError zenoh(std::string text) { return {Kind::Zenoh, std::move(text)}; }
  static BridgeError device_failure(std::string text) { return {Kind::DeviceFailure, std::move(text)}; }
  // "Zenoh error: <text>" or "Device error: <text>"
  std::string to_string() const;
  friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

// A started bridge: setting the flag asks every bridge task to stop; the management task ends last.
struct BridgeHandle {
  std::string name;  // the key-safe serial number
  std::shared_ptr<rt::watch::Sender<bool>> shutdown;
  rt::JoinHandle<void> management;
};

// One permit: held by a bridge from the start of its start-up to its end.
rt::AsyncMutex& bridge_start_permit();

using BridgeSignal = rt::oneshot::Receiver<std::monostate>;

// The bridge task's body. Ends with "Bridge startup cancelled" once `cancel`'s sender is gone; nothing it
// declared outlives it then.
asio::awaitable<std::expected<BridgeHandle, BridgeError>> run_device_bridge(PageBytes snapshot,
                                                                            std::shared_ptr<ClientDevice> device,
                                                                            SharedSession session, BridgeSignal cancel);

// Takes the snapshot and runs the bridge task on the bridge runtime; the error is the text to log.
// Aborting the start cancels the bridge task's start-up.
asio::awaitable<std::expected<BridgeHandle, std::string>> start_device_bridge(std::shared_ptr<ClientDevice> device);

// Sets the handle's flag and waits for its management task; its failure, if any.
asio::awaitable<std::expected<void, rt::JoinError>> stop_device_bridge(BridgeHandle& handle);

// Starts the bridge, then stops it when `shutdown`'s sender is used or dropped.
asio::awaitable<void> bridge_supervisor_task(std::string serial, std::shared_ptr<ClientDevice> device,
                                             BridgeSignal shutdown);

}  // namespace zarn::client::zenoh
