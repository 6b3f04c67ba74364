#pragma once
// A ZH1 hand driver for tests, over the simulator's live robot hand: its joints move on their own and follow
// the positions sent to them. It keeps the driver's rules (one realtime controller at a time, no close while a
// controller is alive) and counts what the composite asks of it.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "zarn/hand/hand_driver.hpp"
#include "zarn/sim/live_robot_hand.hpp"

namespace zarn::sdk::zh1::test {

struct StandInController final : hand::RealtimeController {
  explicit StandInController(std::shared_ptr<sim::LiveRobotHand> h) : hand(std::move(h)) {}
  hand::DriverResult<std::vector<double>> latest_positions() override;

  std::shared_ptr<sim::LiveRobotHand> hand;
  std::atomic<int> short_reads{0};  // reads that give 19 values
  std::atomic<int> stall_ms{0};     // one read that blocks this long
};

struct StandInHand final : hand::HandConnection {
  StandInHand() : hand(std::make_shared<sim::LiveRobotHand>(5)) {}

  hand::DriverResult<float> read_input_voltage() override { return 24.5f; }
  hand::DriverResult<float> read_temperature() override { return 37.0f; }
  hand::DriverResult<std::uint8_t> read_handedness() override { return std::uint8_t{2}; }
  hand::DriverResult<std::uint32_t> read_firmware_version() override { return 0x010203u; }
  hand::DriverResult<std::string> read_product_sn() override { return std::string("ZH1K0001"); }
  hand::DriverResult<void> disable_all() override;
  hand::DriverResult<std::shared_ptr<hand::RealtimeController>> attach_realtime(double rate_hz) override;
  void detach_realtime() override;
  hand::DriverResult<void> send_positions(std::span<const double> positions) override;
  hand::DriverResult<void> close_hand() override;

  // The controller attached now, or the last one while anyone still holds it.
  std::shared_ptr<StandInController> controller() const;

  std::shared_ptr<sim::LiveRobotHand> hand;
  std::atomic<int> attaches{0}, detaches{0}, closes{0}, disables{0};
  std::atomic<bool> closed{false};

 private:
  mutable std::mutex mu_;
  std::shared_ptr<StandInController> attached_;
  std::weak_ptr<StandInController> last_;
};

struct StandInGlove final : hand::TactileGloveConnection,
                            hand::PressureFrameSource,
                            std::enable_shared_from_this<StandInGlove> {
  hand::DriverResult<std::uint8_t> read_handedness() override { return std::uint8_t{2}; }
  hand::DriverResult<core::schemas::TactileGloveDeviceInfo> read_device_info() override {
    return core::schemas::TactileGloveDeviceInfo{"TG0001", {1, 0, 0, 0}, {1, 2, 0, 0}};
  }
  hand::DriverResult<core::schemas::TactileGloveDiagnostics> read_diagnostics() override {
    return core::schemas::TactileGloveDiagnostics{1000, 100, 0, 0, 0};
  }
  hand::DriverResult<std::shared_ptr<hand::PressureFrameSource>> start_pressure_stream() override;
  hand::DriverResult<void> stop_pressure_stream() override;
  hand::DriverResult<void> close() override;
  std::optional<hand::PressureFrame> try_next() override;

  // A frame the glove has measured, for the drain to take.
  void push(std::uint32_t sequence);

  std::atomic<int> starts{0}, stops{0}, closes{0};

 private:
  std::mutex mu_;
  std::deque<hand::PressureFrame> frames_;
};

}  // namespace zarn::sdk::zh1::test
