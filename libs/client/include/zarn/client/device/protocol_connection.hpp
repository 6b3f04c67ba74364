#pragma once
// The host side of one device session over a direct link (a USB serial port or a UDP address).
// Connecting opens the link and its message layer, identifies the device (DISCOVER), opens the
// session (HELLO, with its version check) with its stream manager, synchronises the device clock
// once, then runs the heartbeat task and, unless switched off, the automatic time-sync task.
//
//   auto conn = connect_udp("127.0.0.1:40000", std::nullopt, ConnectOptions{});
//   if (!conn) ...conn.error(): ConnectionTimeout, Protocol (refusal, version), Transport...
//   conn->device_info()->sn;                              // "ZH2K0001"
//   conn->set_disconnect_callback([](DisconnectReason r) { ...the heartbeat declared the session lost... });
//   auto h = conn->device_connection();                   // for one operation (connection_handle.hpp)
//
// Every operation blocks its caller. Outside any runtime the connection runs on a runtime of its
// own; on a multi-thread runtime's worker it blocks in place and spawns its tasks there; on a
// current-thread runtime every operation fails with CurrentThreadRuntimeNotSupported and sends
// nothing. A failed connect leaves nothing running. Dropping the connection stops its tasks.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "zarn/client/device/connect_options.hpp"
#include "zarn/client/device/connection_handle.hpp"
#include "zarn/client/device/device_info.hpp"
#include "zarn/client/device/session_state.hpp"
#include "zarn/client/discovery_record.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/request_builders.hpp"
#include "zarn/client/time_sync.hpp"
#include "zarn/core/frame.hpp"

namespace zarn::client {

// Told why a session ended (the heartbeat declared it lost). Called on a runtime thread.
using DisconnectCallback = std::function<void(DisconnectReason)>;

class ProtocolConnection {
 public:
  ProtocolConnection(ProtocolConnection&&) noexcept;
  ProtocolConnection& operator=(ProtocolConnection&&) noexcept;
  // Stops the heartbeat and automatic time-sync tasks and zeroes the clock offset; the session is not
  // closed on the device (that is ConnectionHandle::disconnect_session).
  ~ProtocolConnection();

  // ---- The connect sequence, step by step (connect_* run them all) ----
  // DISCOVER over the link; stores and returns the device's info. Unanswered: ConnectionTimeout.
  std::expected<DeviceInfo, ClientError> identify_device();
  // HELLO, the version check, one blocking time sync, then the session's tasks. Nothing is sent when
  // the session is already established.
  std::expected<void, ClientError> session_hello();
  void start_heartbeat_task();
  void stop_heartbeat_task();
  void stop_auto_time_sync_task();

  // ---- Session ----
  // Replaces the callback; an established session's heartbeat is restarted to hold the new one.
  void set_disconnect_callback(DisconnectCallback callback);
  // The heartbeat's failure threshold from now on; its failure count is zeroed at its next check.
  void set_session_timeout_count(std::uint32_t count);
  // One time-sync exchange on the calling thread. No session: Disconnected (nothing is sent).
  std::expected<TimeSyncResult, ClientError> time_sync_exchange();
  // The exchange with clocks of the caller's choosing (tests script T1, T4 and the round trip).
  std::expected<TimeSyncResult, ClientError> time_sync_exchange(std::shared_ptr<SyncClock> clock);

  // The session id while the session is established.
  std::optional<std::uint32_t> session_id() const;
  // Established, and not declared lost by the heartbeat.
  bool is_connected() const;
  bool is_session_active() const { return is_connected(); }
  SessionState session_state() const;
  // The cumulative device clock offset last accepted by the device, in microseconds.
  std::int64_t clock_offset_us() const;

  // ---- Requests ----
  // Sends a request (its seq is assigned) and waits for its reply, which must be of expected_type.
  std::expected<core::WireFrame, ClientError> request_round_trip(core::WireFrame request,
                                                                 std::uint8_t expected_type) const;
  // A handle on the shared parts for one operation.
  ConnectionHandle device_connection() const;
  // Stops the session's tasks and zeroes the clock offset; the session state is kept.
  ConnectionHandle suspend_session_tasks();
  // The counter of the capability requests (NODE_TYPES, NODES) of this connection.
  RequestCounter& capability_counter();

  const std::optional<DeviceInfo>& device_info() const;
  const DiscoveryRecord& link() const;
  const ConnectOptions& options() const;

  struct Impl;

 private:
  explicit ProtocolConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// By the target's transport: Usb -> connect_usb (address = port path), Udp -> connect_udp (address,
// local_ip); Zenoh and CppNative are refused with a Protocol error naming the right entry point.
// Absent options: the defaults.
std::expected<ProtocolConnection, ClientError> create_protocol_connection(const DiscoveryRecord& target,
                                                                          std::optional<ConnectOptions> options);
std::expected<ProtocolConnection, ClientError> connect_usb(const std::string& port_path, ConnectOptions options);
std::expected<ProtocolConnection, ClientError> connect_udp(const std::string& address,
                                                           std::optional<std::string> local_ip,
                                                           ConnectOptions options);
std::expected<ProtocolConnection, ClientError> connect_udp_default(const std::string& address);
// The first steps only: the link and its message layer, the session Idle. identify_device and
// session_hello go on from there (connect_* run them at once).
std::expected<ProtocolConnection, ClientError> open_protocol_connection(const DiscoveryRecord& target,
                                                                        ConnectOptions options);

}  // namespace zarn::client
