#pragma once
// What the SDK needs of an open ZH1 hand and of the tactile glove on the same bus. A driver build implements
// these; this build has none (usb_hand.hpp), so only tests stand in for them. Every call may come from any
// thread; the caller serialises the calls on one connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/core/schemas/tactile.hpp"
#include "zarn/hand/driver_error.hpp"

namespace zarn::hand {

template <class T>
using DriverResult = std::expected<T, HandDriverError>;

inline constexpr std::size_t kHandJointCount = 20;

// The hand's position loop at a fixed rate, attached to the connection.
class RealtimeController {
 public:
  virtual ~RealtimeController() = default;
  // The latest positions the loop measured, in the driver's joint order (20 when all is well).
  virtual DriverResult<std::vector<double>> latest_positions() = 0;
};

struct PressureFrame {
  std::vector<float> pressure;  // 768 values
  std::uint32_t sequence = 0;
  std::uint32_t timestamp_ms = 0;
  std::uint8_t handedness = 0;
};

// Frames of a started pressure stream; taking one never waits.
class PressureFrameSource {
 public:
  virtual ~PressureFrameSource() = default;
  virtual std::optional<PressureFrame> try_next() = 0;
};

class TactileGloveConnection {
 public:
  virtual ~TactileGloveConnection() = default;
  virtual DriverResult<std::uint8_t> read_handedness() = 0;
  virtual DriverResult<core::schemas::TactileGloveDeviceInfo> read_device_info() = 0;
  virtual DriverResult<core::schemas::TactileGloveDiagnostics> read_diagnostics() = 0;
  virtual DriverResult<std::shared_ptr<PressureFrameSource>> start_pressure_stream() = 0;
  virtual DriverResult<void> stop_pressure_stream() = 0;
  virtual DriverResult<void> close() = 0;
};

class HandConnection {
 public:
  virtual ~HandConnection() = default;
  virtual DriverResult<float> read_input_voltage() = 0;
  virtual DriverResult<float> read_temperature() = 0;
  virtual DriverResult<std::uint8_t> read_handedness() = 0;
  virtual DriverResult<std::uint32_t> read_firmware_version() = 0;
  virtual DriverResult<std::string> read_product_sn() = 0;
  // All joint motors off.
  virtual DriverResult<void> disable_all() = 0;
  // Fails while one is attached ("a realtime controller is already attached").
  virtual DriverResult<std::shared_ptr<RealtimeController>> attach_realtime(double rate_hz) = 0;
  virtual void detach_realtime() = 0;
  // 20 positions: through the attached controller when there is one, else directly.
  virtual DriverResult<void> send_positions(std::span<const double> positions) = 0;
  // Releases the USB claim; refused while a controller is still alive.
  virtual DriverResult<void> close_hand() = 0;
};

}  // namespace zarn::hand
