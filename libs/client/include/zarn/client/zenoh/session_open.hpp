#pragma once
// Opening the process's sessions: the process-wide session (opened once, on first use) and a device
// session of its own for a connection that decides between attaching as a client to a process that
// already holds the device and becoming the device's router. Every open is bounded by 3 s and never
// uses multicast; a failed open with scouting is tried once more without it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"
#include "zarn/client/zenoh/session.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::client::zenoh {

using SharedSession = std::shared_ptr<Session>;

asio::awaitable<std::expected<SharedSession, ClientError>> open_session_with_timeout(Config config);
// The process-wide session: concurrent first callers wait for one open; a failed open leaves the
// cell empty so that the next call tries again.
asio::awaitable<std::expected<SharedSession, ClientError>> init_zenoh_session();
// The process-wide session once opened, else null.
SharedSession shared_zenoh_session();

enum class ZenohSessionRole : std::uint8_t { Auto = 0, Direct = 1, AttachOnly = 2 };

struct ZenohOpenRequest {
  std::optional<std::string> router_endpoint;
  std::string listen_endpoint;
  std::vector<std::string> connect_endpoints;
  std::string serial;  // key-safe
  std::uint8_t role = 0;  // a ZenohSessionRole; any other value behaves as Direct
  bool share = false;
};

struct OpenedZenohSession {
  SharedSession session;
  bool attached = false;  // client-attach role; false: router role
};

asio::awaitable<std::expected<OpenedZenohSession, ClientError>> open_zenoh_session(ZenohOpenRequest request);

// The process-wide runtimes, built once on first use.
std::expected<rt::RuntimeHandle, std::string> bridge_runtime();
const rt::RuntimeHandle& custom_backend_runtime();
const rt::RuntimeHandle& fallback_runtime();

}  // namespace zarn::client::zenoh
