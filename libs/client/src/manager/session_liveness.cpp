/*
 * Reads and adjusts the heartbeat settings of a native session and reports its request counters.
 * Every call first asks native_session for the session; without one, the numeric getters return 0,
 * the setter does nothing and the counters are empty.
 */
#include "zarn/client/manager/session_liveness.hpp"
#include "zarn/client/backend/native_session.hpp"

#include "device/session_core.hpp"

namespace zarn::client {
namespace {

// The pointer is borrowed from the device's backend, which keeps ownership, so it must not be kept
// longer than that backend.
const NativeSession* native_session(const ClientDevice& device) {
  const auto* n = std::get_if<NativeBackend>(&device.backend());
  return n ? n->session.get() : nullptr;
}

}  // namespace

std::uint16_t session_interval_ms(const ClientDevice& device) {
  const auto* s = native_session(device);
  if (!s) return 0;
  return s->with_connection([](const ProtocolConnection& c) { return c.options().heartbeat_interval_ms; });
}

std::uint32_t session_timeout_count(const ClientDevice& device) {
  const auto* s = native_session(device);
  if (!s) return 0;
  return s->with_connection(
      [](const ProtocolConnection& c) { return c.device_connection().core()->session_timeout_count.load(); });
}

void set_session_timeout_count(const ClientDevice& device, std::uint32_t count) {
  const auto* s = native_session(device);
  if (!s) return;
  s->with_connection([count](const ProtocolConnection& c) {
    auto& core = *c.device_connection().core();
    core.failure_reset = true;  // first: the heartbeat must never see the new count with the old failures
    core.session_timeout_count = count;
  });
}

std::uint64_t session_timeout_ms(const ClientDevice& device) {
  if (!native_session(device)) return 0;
  // Widened to 64 bits before multiplying: 60000 ms times 100000 is 6000000000, which would wrap
  // in 32 bits. The two factors are read in separate calls, so a count set in between is used with
  // the interval read earlier.
  return std::uint64_t{session_interval_ms(device)} * session_timeout_count(device);
}

std::optional<RequestCounters> request_counters(const ClientDevice& device) {
  const auto* s = native_session(device);
  if (!s) return std::nullopt;
  const MessageStats stats =
      s->with_connection([](const ProtocolConnection& c) { return c.device_connection().message_stats(); });
  return RequestCounters{stats.requests, stats.retries, stats.timeouts};
}

}  // namespace zarn::client
