/*
 * Reports the life of a connection (failed handshake, open, failure statistics, close) through one
 * interface with two implementations. One passes each call on to the telemetry library, and the
 * other keeps events and contexts in memory behind a mutex so that they can be queried. Contexts
 * are keyed by the raw serial number and must be registered before a close can be marked. Marking
 * tells the caller whether it is the first to close, which lets competing close paths report a
 * single close.
 */
#include "zarn/sdk/manager/connection_telemetry.hpp"

#include <algorithm>

#include "telemetry/serial_digest.hpp"
#include "zarn/sdk/telemetry/context.hpp"
#include "zarn/sdk/telemetry/events.hpp"

namespace zarn::sdk {
namespace {

class ProductTelemetry final : public ConnectionTelemetry {
 public:
  void handshake_fail(std::string_view error_text) override {
    telemetry::emit_handshake_fail({std::string(error_text)}, std::nullopt);
  }
  void register_context(std::string_view sn, const ConnectionContext& c) override {
    telemetry::DeviceTelemetryContext ctx;
    ctx.device_side = c.side;
    // The context carries only a digest of the serial number, while the raw one serves as the key
    // for registering it and for the later calls.
    ctx.sn = telemetry::serial_digest_hex(sn);
    ctx.firmware_version = c.firmware_version;
    // Keeps an unknown mode apart from a mode that is really 0, since both leave 0 in device_mode.
    ctx.device_mode_known = c.device_mode.has_value();
    ctx.device_mode = c.device_mode.value_or(0);
    ctx.device_type = c.device_type;
    telemetry::register_device_context(sn, std::move(ctx));
  }
  void unregister_context(std::string_view sn) override { telemetry::unregister_device_context(sn); }
  bool mark_context_closed(std::string_view sn) override { return telemetry::mark_connect_close_reported(sn); }
  void connect_open(std::string_view sn) override { telemetry::emit_connect_open(sn); }
  void mtbf_report(std::string_view sn, const MtbfSnapshot& r) override {
    telemetry::emit_mtbf_report({r.error_codes, r.healthy_sec, r.active_min}, sn);
  }
  void connect_close(std::string_view sn, std::uint8_t code) override {
    // Larger codes are clamped before the cast, so 5 is reported as 2, the highest value
    // close_code returns.
    telemetry::emit_connect_close({static_cast<telemetry::CloseReason>(std::min<std::uint8_t>(code, 2))}, sn);
  }
};

}  // namespace

std::shared_ptr<ConnectionTelemetry> product_connection_telemetry() {
  static const auto instance = std::make_shared<ProductTelemetry>();
  return instance;
}

// Takes mu_ itself, so the methods that call it must not hold the lock already.
void RecordedConnectionTelemetry::add(Event e) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(e));
}

void RecordedConnectionTelemetry::handshake_fail(std::string_view error_text) {
  add({"error.handshake_fail", std::nullopt, std::string(error_text)});
}

void RecordedConnectionTelemetry::register_context(std::string_view sn, const ConnectionContext& context) {
  std::lock_guard lock(mu_);
  // Registering again replaces the slot and clears its closed mark, so a reconnected device can
  // have its next close recorded.
  contexts_.insert_or_assign(std::string(sn), Slot{context, false});
}

void RecordedConnectionTelemetry::unregister_context(std::string_view sn) {
  std::lock_guard lock(mu_);
  if (auto it = contexts_.find(sn); it != contexts_.end()) contexts_.erase(it);
}

// Returns true once per registration. Test and set happen under one lock, so of two racing callers
// only one gets true; an unregistered serial number gives false.
bool RecordedConnectionTelemetry::mark_context_closed(std::string_view sn) {
  std::lock_guard lock(mu_);
  auto it = contexts_.find(sn);
  if (it == contexts_.end() || it->second.closed) return false;
  it->second.closed = true;
  return true;
}

void RecordedConnectionTelemetry::connect_open(std::string_view sn) {
  add({"behavior.connect_open", std::string(sn), {}});
}

void RecordedConnectionTelemetry::mtbf_report(std::string_view sn, const MtbfSnapshot& report) {
  // Only healthy_sec is kept as the event's text; the error codes and active minutes are dropped.
  add({"error.mtbf_report", std::string(sn), std::to_string(report.healthy_sec)});
}

void RecordedConnectionTelemetry::connect_close(std::string_view sn, std::uint8_t code) {
  add({"behavior.connect_close", std::string(sn), std::to_string(code)});
}

std::vector<RecordedConnectionTelemetry::Event> RecordedConnectionTelemetry::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::size_t RecordedConnectionTelemetry::count(std::string_view name) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
}

std::optional<ConnectionContext> RecordedConnectionTelemetry::context(std::string_view sn) const {
  std::lock_guard lock(mu_);
  auto it = contexts_.find(sn);
  if (it == contexts_.end()) return std::nullopt;
  return it->second.context;
}

std::uint8_t close_code(client::DisconnectReason reason) {
  using R = client::DisconnectReason;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a reason added later. Until it is given a case, such a reason yields 0.
  switch (reason) {
    case R::HeartbeatTimeout:
      return 1;
    case R::TransportError:
    case R::SessionInvalid:
      return 2;
    case R::UserInitiated:
    case R::ChannelClosed:
      break;
  }
  return 0;
}

}  // namespace zarn::sdk
