#pragma once
// Connecting a device through the publish/subscribe layer: the connect thread that opens (or joins) a
// session, asks the device's capability and builds its table, and the derivation of the device's
// endpoints from its address. The manager's `connect_zenoh` runs the thread and builds the record.
//
//   ZenohConnectRequest r{.key = "ZH2K0001", .connect_endpoints = zenoh_connect_endpoints("127.0.0.1:7447", "tcp")};
//   auto outcome = run_zenoh_connect_thread(std::move(r));   // blocks; the runtime moves into the outcome
//
// Every failure of the thread is Protocol with a fixed text ("Zenoh native connect failed: ...",
// "Failed to get Zenoh capabilities: ...", the page texts); on failure its runtime is shut down on the
// thread itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/capability/model.hpp"
#include "zarn/client/error.hpp"
#include "zarn/client/zenoh/capability/records.hpp"
#include "zarn/client/zenoh/proxy.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client {

class ClientDevice;

inline constexpr std::string_view kZenohProtoVariable = "ZARN_ZENOH_PROTO";
// The connect thread's dedicated session listens here: the layer links this user's processes on this host only.
inline constexpr std::string_view kZenohListenEndpoint = "tcp/127.0.0.1:0";

struct ZenohConnectRequest {
  std::string key;  // key-safe serial number
  // None: the process-wide session; a list (possibly empty): a dedicated device session.
  std::optional<std::vector<std::string>> connect_endpoints;
  std::optional<std::string> ip;  // another process's router endpoint
  std::uint8_t mode = 0;          // the session role: 0 auto, 1 direct, 2 attach only, others direct
  std::uint8_t flag = 0;          // non-zero: a router listens so that other processes can attach
  // How long the summary is asked for before the thread gives up (a test shortens it).
  std::chrono::milliseconds summary_deadline = std::chrono::seconds(15);
};

struct ZenohConnectOutcome {
  zenoh::ZenohProxy proxy;
  rt::RuntimeHandle runtime;
  zenoh::ZenohCapabilityResponse summary;
  DeviceCapability table;
  bool client_attach = false;
};

// The thread's body: everything of a connect that talks to the layer, blocking the calling thread.
std::expected<ZenohConnectOutcome, ClientError> zenoh_connect_thread(ZenohConnectRequest request);
// Runs the body on a new thread and waits for it: "Zenoh connect thread panicked" when it delivers nothing.
std::expected<ZenohConnectOutcome, ClientError> run_zenoh_connect_thread(ZenohConnectRequest request);

// The connect endpoints of a device address: none without one; an empty list for an address that does not
// name port 7447; else "udp/<host>:7447" for protocol "udp", "<protocol>/<address>" for any other.
std::optional<std::vector<std::string>> zenoh_connect_endpoints(std::optional<std::string_view> address,
                                                                std::string_view protocol);
// ZARN_ZENOH_PROTO: "udp" when it is unset, else "udp" or "tcp" exactly as given; any other value (also an empty
// one) is InvalidConfig naming the variable, the value and the accepted ones.
std::expected<std::string, ClientError> zenoh_connect_protocol();

// The key-safe serial number of the Zenoh device at `address` (its own endpoint on port 7447, reached as
// `connect_zenoh` reaches it): a short open of a session of its own, which reads the device's "@alive" token
// and closes again. None when nothing answers there within `wait`, or the address is not on port 7447.
std::optional<std::string> zenoh_serial_at(std::string_view address, std::chrono::milliseconds wait);

// Whether the hand this record reaches at its own endpoint now answers there with another session than the one
// the record holds: it restarted, and the record's session will hear from it no more. False for any other record,
// and when nothing answers there within `wait`.
bool zenoh_device_restarted(const ClientDevice& device, std::chrono::milliseconds wait);

}  // namespace zarn::client
