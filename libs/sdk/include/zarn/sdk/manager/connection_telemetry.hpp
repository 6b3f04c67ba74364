#pragma once
// The connection telemetry of the SDK manager: every event a connect, a registration and a close produce goes
// through this one interface. The product form hands them to the SDK's telemetry; tests install the recording
// form and read what was sent.
//
//   auto rec = std::make_shared<RecordedConnectionTelemetry>();
//   SdkManager m({.telemetry = rec, ...});
//   ... m.disconnect("cli") ...
//   rec->count("behavior.connect_close")   // 1

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/client/error.hpp"

namespace zarn::sdk {

// What a registered connection tells telemetry about its device.
struct ConnectionContext {
  std::uint8_t device_type = 0;
  std::string side;  // "left", "right" or empty
  std::string firmware_version;
  std::optional<std::uint8_t> device_mode;
  friend bool operator==(const ConnectionContext&, const ConnectionContext&) = default;
};

// The report of "error.mtbf_report".
struct MtbfSnapshot {
  std::vector<std::string> error_codes;
  std::uint32_t healthy_sec = 0;
  std::uint32_t active_min = 0;
  friend bool operator==(const MtbfSnapshot&, const MtbfSnapshot&) = default;
};

class ConnectionTelemetry {
 public:
  virtual ~ConnectionTelemetry() = default;
  // "error.handshake_fail", without a serial number.
  virtual void handshake_fail(std::string_view error_text) = 0;
  virtual void register_context(std::string_view sn, const ConnectionContext& context) = 0;
  virtual void unregister_context(std::string_view sn) = 0;
  // True the first time for a registered context; false without one or once closed.
  virtual bool mark_context_closed(std::string_view sn) = 0;
  // "behavior.connect_open".
  virtual void connect_open(std::string_view sn) = 0;
  // "error.mtbf_report".
  virtual void mtbf_report(std::string_view sn, const MtbfSnapshot& report) = 0;
  // "behavior.connect_close" with the close code (0, 1 or 2).
  virtual void connect_close(std::string_view sn, std::uint8_t code) = 0;
};

// The SDK's product telemetry (a no-op until telemetry is started).
std::shared_ptr<ConnectionTelemetry> product_connection_telemetry();

// Keeps every event in memory, with a context table of its own.
class RecordedConnectionTelemetry final : public ConnectionTelemetry {
 public:
  struct Event {
    std::string name;
    std::optional<std::string> sn;
    std::string detail;  // the handshake error, the close code, or the mtbf count
    friend bool operator==(const Event&, const Event&) = default;
  };

  void handshake_fail(std::string_view error_text) override;
  void register_context(std::string_view sn, const ConnectionContext& context) override;
  void unregister_context(std::string_view sn) override;
  bool mark_context_closed(std::string_view sn) override;
  void connect_open(std::string_view sn) override;
  void mtbf_report(std::string_view sn, const MtbfSnapshot& report) override;
  void connect_close(std::string_view sn, std::uint8_t code) override;

  std::vector<Event> events() const;
  std::size_t count(std::string_view name) const;
  std::optional<ConnectionContext> context(std::string_view sn) const;

 private:
  void add(Event e);
  mutable std::mutex mu_;
  std::vector<Event> events_;
  struct Slot {
    ConnectionContext context;
    bool closed = false;
  };
  std::map<std::string, Slot, std::less<>> contexts_;
};

// The close code of a disconnect reason: user initiated 0, heartbeat timeout 1, transport error 2, session
// invalid 2, channel closed 0.
std::uint8_t close_code(client::DisconnectReason reason);

// The MTBF tracker's entry of a device (telemetry/device_source/mtbf.hpp keeps them, by serial number).
struct MtbfEntry {
  std::uint64_t generation = 0;  // the registration_seq of the connection that owns the entry
  std::uint32_t baseline_power_on_s = 0;  // of the connection's first frame
  std::uint32_t latest_power_on_s = 0;
  std::uint32_t power_on_total_s = 0;
  std::uint32_t last_fall_s = 0;
  std::uint8_t state = 2;  // 2 no frame yet, 1 the latest frame had reported codes, 0 it had none
  std::uint8_t family = 0;  // 0x01 ZH2, 0x11 glove
  friend bool operator==(const MtbfEntry&, const MtbfEntry&) = default;
};

}  // namespace zarn::sdk
