// The live data of each device family: which topic carries what, and what the device does with the data the
// host sends it. The payload types are core's declared schemas (payload_types.hpp).

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include "live/emf_synth.hpp"
#include "live/glove_motion.hpp"
#include "live/hand_motion.hpp"
#include "live/noise.hpp"
#include "live/robot_hands.hpp"
#include "live/tactile_pattern.hpp"
#include "live/tactile_press.hpp"
#include "payload_types.hpp"
#include "topics.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/hand_control.hpp"
#include "zarn/sim/live_data.hpp"

namespace zarn::sim {

using Bytes = std::vector<std::uint8_t>;
using core::StatusCode;

// The base accepts and drops whatever it is sent, and the setters below do nothing, so a caller
// can use any device's LiveData without first asking its family. A family overrides only what it
// supports.
core::StatusCode LiveData::receive(std::string_view, std::span<const std::uint8_t>, Time) {
  return StatusCode::Success;
}

std::optional<GloveTruth> LiveData::glove_truth(double) const { return std::nullopt; }
std::optional<ImuMountTruth> LiveData::imu_mount_truth() const { return std::nullopt; }
void LiveData::set_emf_spatial(EmfSpatialModel) {}
void LiveData::set_emf_degrade(EmfDegrade) {}
void LiveData::set_sensor_faults(const SensorFaults&) {}
void LiveData::set_emf_dropout(std::size_t, double) {}
void LiveData::set_joint_error_code(std::uint8_t, std::uint16_t) {}
std::shared_ptr<HandControl> LiveData::hand_control() const { return nullptr; }
void LiveData::set_tactile_layout(TactileLayout) {}
void LiveData::set_tactile_pattern(TactilePattern) {}
void LiveData::set_tactile_press(std::optional<TactilePress>) {}
std::expected<LiveData::Time, std::string> LiveData::wear(const WearMode&, const std::function<Time()>&) {
  return std::unexpected("only a glove has a wearer");
}

// The byte index runs on from one seq to the next: seq 1 covers indices 10240 to 20479, seq 2
// starts at 20480. The ull factor keeps the product in 64 bits, where a large 32-bit seq cannot
// wrap it.
std::vector<std::uint8_t> default_blob(std::uint32_t seq) {
  std::vector<std::uint8_t> data(10240);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(live::mix(seq * 10240ull + i));
  return wire::encode(data);
}

namespace {

wire::FrameHeader header(std::uint32_t seq, LiveData::Time t, std::string frame_id = {}) {
  return {seq, t.device_us, std::move(frame_id)};
}

// What every device offers: the "sim/blob" topic, which echoes the last byte list the host published to it.
class CommonLive : public LiveData {
 public:
  // Family classes try their own topics first and end here; nullopt means that the path has no
  // sample.
  std::optional<Bytes> sample(std::string_view path, Time, std::uint32_t seq) override {
    if (path == topic::kTicks) return wire::encode(seq);
    if (path == topic::kLevel) return wire::encode(0.1f);
    if (path == topic::kGarbled) return Bytes{2};
    if (path != topic::kBlob) return std::nullopt;
    std::lock_guard lock(mu_);
    // published_ already holds encoded bytes, so it goes out as it is, without a second encode.
    // Until something is published the generated blob stands in.
    return published_ ? *published_ : default_blob(seq);
  }

  StatusCode receive(std::string_view path, std::span<const std::uint8_t> bytes, Time) override {
    if (path != topic::kBlob) return StatusCode::Success;
    // The decoded list is only a check and is discarded; what gets stored is the bytes as
    // received. A payload that fails leaves the previous one in place.
    if (!wire::read_exactly<std::vector<std::uint8_t>>(bytes)) return StatusCode::DeserializeFailed;
    std::lock_guard lock(mu_);
    published_.emplace(bytes.begin(), bytes.end());
    return StatusCode::Success;
  }

 private:
  std::mutex mu_;
  std::optional<Bytes> published_;
};

// ---- ZG1 glove --------------------------------------------------------------------------------------------

class GloveLive final : public CommonLive {
 public:
  // The same seed feeds the motion and the calibration and is kept for the per-frame noise, so one
  // set of constructor arguments fixes all of them.
  GloveLive(bool right, std::uint64_t seed, std::uint64_t imu_mount_seed, std::uint64_t hand_seed)
      : motion_(right, seed, imu_mount_seed, hand_seed), calibration_(live::emf_calibration(seed)), seed_(seed), side_(right ? "r_" : "l_") {}

  std::optional<Bytes> sample(std::string_view path, Time t, std::uint32_t seq) override {
    if (path == topic::kEmfCalibData) return wire::encode(calibration_);
    if (path == topic::kEmfSpatialCalibData) {
      std::lock_guard lock(mu_);
      // With no spatial calibration set, this topic yields no sample at all, which differs from
      // the Empty model, where a calibration without channels is sent.
      if (!spatial_) return std::nullopt;
      return wire::encode(*spatial_);
    }
    if (path == topic::kEmfRawData) {
      // The coil poses come from the motion alone, so they are computed before mu_ is taken.
      const auto coils = motion_.coils(t.since_boot_s);
      std::vector<float> data;
      {
        std::lock_guard lock(mu_);
        // The frame is built from the same calibration_ and spatial_ that the calibration topics
        // hand out, so a host can undo exactly what was applied. lost_receivers changes state:
        // taking this sample is what starts a pending dropout.
        data = emf_raw_frame(calibration_, spatial_ ? &*spatial_ : nullptr, coils, motion_.right(), seed_, seq,
                             lost_receivers(t.since_boot_s));
        // Faults come before the degradation because Cut50 shortens the frame to 50 values; in
        // this order the faults still see the full layout.
        apply_emf_faults(data, sensor_faults_.emf, seq);
        degrade_emf_frame(data, degrade_);
      }
      return wire::encode(wire::EmfRawData{header(seq, t, side_ + "hand_emf_tx"), std::move(data)});
    }
    for (std::size_t s = 0; s < topic::kImuRaw.size(); ++s) {
      if (path == topic::kImuRaw[s]) return wire::encode(imu(s, t, seq));
    }
    if (path == topic::kTactile || path == topic::kTactileZones) {
      // The layout is read once, so the zone lengths and the grid cells below agree even if
      // set_tactile_layout runs in the meantime.
      const TactileLayout layout = tactile_layout_.load();
      const auto lengths = live::zone_lengths(layout);
      std::array<std::vector<float>, live::kZones> zones;
      if (tactile_pattern_.load() == TactilePattern::Ramp) {
        zones = live::zone_ramp(lengths);
      } else {
        std::array<double, live::kFingers> closure{};
        for (std::size_t f = 0; f < live::kFingers; ++f) closure[f] = motion_.closure(f, t.since_boot_s);
        // The changed seed keeps the tactile data from sharing a seed with the EMF and IMU noise.
        zones = live::zone_pressures(live::zone_contact(closure), lengths, seed_ ^ 0x71, seq);
      }
      std::vector<TactileFault> tactile_faults;
      {
        std::lock_guard lock(mu_);
        // The press is added to the zones, whichever pattern filled them, and so shows on both
        // tactile topics. The fault list is copied here so that the grid can be built and altered
        // without holding mu_.
        if (press_) live::add_press(zones, *press_);
        tactile_faults = sensor_faults_.tactile;
      }
      if (path == topic::kTactile) {
        // Faults act on the assembled grid, after the press has been added, so they also apply to
        // the pressed cells.
        auto grid = live::grid_of(zones, live::grid_cells(layout));
        apply_tactile_faults(grid, tactile_faults);
        return wire::encode(wire::TactileFrame{header(seq, t, side_ + "tactile"), std::move(grid)});
      }
      return wire::encode(wire::TactileZones{header(seq, t, side_ + "tactile"), zones[0], zones[1], zones[2],
                                             zones[3], zones[4], zones[5]});
    }
    return CommonLive::sample(path, t, seq);
  }

  std::optional<GloveTruth> glove_truth(double since_boot_s) const override { return motion_.truth(since_boot_s); }
  std::optional<ImuMountTruth> imu_mount_truth() const override { return motion_.imu_mount_truth(); }

  void set_emf_spatial(EmfSpatialModel model) override {
    std::lock_guard lock(mu_);
    // Model None clears spatial_. Raw frames use the spatial matrices only for model_id 1; with
    // Model2 or Empty they still follow calibration_, although the spatial topic has data to send.
    spatial_ = emf_spatial_calibration(model, seed_);
  }
  void set_emf_degrade(EmfDegrade how) override {
    std::lock_guard lock(mu_);
    degrade_ = how;
  }
  void set_sensor_faults(const SensorFaults& faults) override {
    std::lock_guard lock(mu_);
    sensor_faults_ = faults;
  }
  void set_tactile_layout(TactileLayout layout) override { tactile_layout_ = layout; }
  void set_tactile_pattern(TactilePattern pattern) override { tactile_pattern_ = pattern; }
  void set_tactile_press(std::optional<TactilePress> press) override {
    std::lock_guard lock(mu_);
    press_ = press;
  }
  std::expected<Time, std::string> wear(const WearMode& mode, const std::function<Time()>& now) override {
    // Without a clock the mode is set through start_wearing and a default Time is returned.
    if (!now) {
      motion_.start_wearing(mode);
      return Time{};
    }
    Time at;
    // The clock is read inside the callback, so the Time returned is the same instant that the
    // motion received for the change.
    motion_.change_wearing(mode, [&] {
      at = now();
      return at.since_boot_s;
    });
    return at;
  }
  void set_emf_dropout(std::size_t finger, double seconds) override {
    if (finger >= kEmfChannels) return;
    std::lock_guard lock(mu_);
    // Only the length is stored, since the start is the time of the next raw frame. A second
    // request before that frame replaces the first.
    dropout_pending_[finger] = seconds;
  }

 private:
  // Which receivers read noise in a frame taken at `now_s`; a dropout asked for starts with this frame. Under mu_.
  std::array<bool, kEmfChannels> lost_receivers(double now_s) {
    std::array<bool, kEmfChannels> lost{};
    for (std::size_t f = 0; f < kEmfChannels; ++f) {
      if (auto& pending = dropout_pending_[f]) {
        // A 2 s request picked up by a frame at 10 s sets the end to 12 s: a frame at 11.9 s is
        // lost, one at 12 s is not. A request of 0 s ends a running dropout at once. Resetting the
        // request keeps later frames from extending it.
        lost_until_s_[f] = now_s + *pending;
        pending.reset();
      }
      lost[f] = now_s < lost_until_s_[f];
    }
    return lost;
  }

  // A raw sample: gyroscope and accelerometer in the sensor's frame, no orientation estimate yet.
  wire::ImuData imu(std::size_t sensor, Time t, std::uint32_t seq) const {
    const live::ImuReading m = motion_.imu(sensor, t.since_boot_s);
    // Each sensor has its own salt and each axis its own k, 0 to 2 for the gyroscope and 3 to 5
    // for the accelerometer, so no two of them draw with the same arguments in a frame. The same
    // seq gives the same jitter again.
    const auto jitter = [&](std::uint64_t k, double scale) {
      return scale * live::noise(seed_, 0x1A0 + sensor, seq, k);
    };

    wire::ImuData d;
    d.orientation = {0, 0, 0, 1};
    // The order must match topic::kImuRaw and the motion's sensor numbering, as one index selects
    // all three.
    static constexpr std::string_view kNames[] = {"palm", "thumb", "index", "middle", "ring", "pinky"};
    d.header = header(seq, t, side_ + std::string(kNames[sensor]) + "_imu_link");
    d.orientation_covariance[0] = -1;  // no orientation estimate in a raw sample
    d.angular_velocity = {m.gyro[0] + jitter(0, 0.003), m.gyro[1] + jitter(1, 0.003), m.gyro[2] + jitter(2, 0.003)};
    d.linear_acceleration = {m.accel[0] + jitter(3, 0.02), m.accel[1] + jitter(4, 0.02), m.accel[2] + jitter(5, 0.02)};
    // Steps of 4 visit 0, 4 and 8, the diagonal of a 3 by 3 matrix. The values follow the jitter
    // scales: 0.02 squared is 4e-4, and 0.003 squared is 9e-6, close to 1e-5.
    for (std::size_t i = 0; i < 9; i += 4) {
      d.angular_velocity_covariance[i] = 1e-5;
      d.linear_acceleration_covariance[i] = 4e-4;
    }
    return d;
  }

  live::GloveMotion motion_;
  // Set in the constructor and only read afterwards, so it is used without mu_.
  wire::EmfCalibrationData calibration_;
  std::uint64_t seed_;
  std::string side_;
  // Separate from the base class's private mutex of the same name, which guards only the published
  // blob.
  std::mutex mu_;
  std::optional<core::schemas::EmfSpatialCalibrationData> spatial_;
  EmfDegrade degrade_ = EmfDegrade::None;
  std::array<std::optional<double>, kEmfChannels> dropout_pending_{};
  // Seconds since boot, on the same scale as Time::since_boot_s. The initial zeros mean that no
  // receiver starts out lost.
  std::array<double, kEmfChannels> lost_until_s_{};
  // The layout and the pattern are atomics because sample reads them outside mu_.
  std::atomic<TactileLayout> tactile_layout_ = TactileLayout::Current;
  std::atomic<TactilePattern> tactile_pattern_ = TactilePattern::Live;
  std::optional<TactilePress> press_;  // under mu_
  SensorFaults sensor_faults_;         // under mu_
};

// ---- Robot hands ------------------------------------------------------------------------------------------

// Decodes the 20 positions of a command into the motion; refuses a value that is not one.
class RobotHandLive : public CommonLive {
 protected:
  explicit RobotHandLive(std::uint64_t seed) : motion_(live::robot_hand_poses(), seed), seed_(seed) {}

  StatusCode command(std::span<const double> positions, Time t) {
    // This check must come first: taking first<kHandJoints>() of a shorter span is undefined
    // behaviour.
    if (positions.size() != live::kHandJoints) return StatusCode::InvalidArgument;
    return motion_.command(positions.first<live::kHandJoints>(), t.since_boot_s) ? StatusCode::Success
                                                                                 : StatusCode::InvalidArgument;
  }

  live::HandMotion motion_;
  std::uint64_t seed_;
};

// The hand's motion and its control side are the hand control's (hand_control.hpp).
class Zh2Live final : public CommonLive {
 public:
  // Shared ownership lets hand_control() give callers the very object that sample and receive use,
  // so a change made through it shows in the stream.
  Zh2Live(bool right, std::uint64_t seed) : control_(std::make_shared<HandControl>(right, seed)) {}

  std::optional<Bytes> sample(std::string_view path, Time t, std::uint32_t seq) override {
    if (path != topic::kRealtimeStream) return CommonLive::sample(path, t, seq);
    // While the control is not streaming, the topic yields nothing and does not fall back to the
    // common topics.
    if (!control_->streaming(t)) return std::nullopt;
    return control_->realtime_sample(t, seq);
  }

  StatusCode receive(std::string_view path, std::span<const std::uint8_t> bytes, Time t) override {
    // The control has the first say on every path. An empty result means that it did not handle
    // the path, which then goes to the common handling.
    if (auto st = control_->receive(path, bytes, t)) return *st;
    return CommonLive::receive(path, bytes, t);
  }

  std::shared_ptr<HandControl> hand_control() const override { return control_; }
  void set_joint_error_code(std::uint8_t node, std::uint16_t code) override {
    control_->set_joint_error_code(node, code);
  }

 private:
  std::shared_ptr<HandControl> control_;
};

class Zh1Live final : public RobotHandLive {
 public:
  Zh1Live(std::uint8_t handedness, std::uint64_t seed) : RobotHandLive(seed), handedness_(handedness) {}

  std::optional<Bytes> sample(std::string_view path, Time t, std::uint32_t seq) override {
    if (path == topic::kJointStates) {
      const auto s = motion_.at(t.since_boot_s);
      // Only positions are filled in; the two lists after them stay empty.
      return wire::encode(wire::HandJointStates{header(seq, t), {s.position.begin(), s.position.end()}, {}, {}});
    }
    if (path == topic::kTactilePressure) {
      const auto s = motion_.at(t.since_boot_s);
      // The contact comes from the closure of the same motion state that gives the joint
      // positions, so pressure and posture agree at a given time.
      const auto zones = live::zone_pressures(live::zone_contact(s.closure), live::kZh1GloveZoneLengths, seed_, seq);
      return wire::encode(wire::TactileGloveFrame{handedness_, seq, static_cast<std::uint32_t>(t.device_us / 1000),
                                                  live::grid_of(zones, live::kZh1GloveCells)});
    }
    // Both topics below derive from this one count of milliseconds: at 1257 ms the status carries
    // 1257 % 10 = 7 and the diagnostics carry 1257 / 10 = 125 frames.
    const auto ms = static_cast<std::uint64_t>(t.since_boot_s * 1000.0);
    if (path == topic::kTactileStatus) {
      // The glove's pressure frames arrive every 10 ms.
      return wire::encode(wire::TactileGloveStatus{1, static_cast<std::uint32_t>(ms % 10)});
    }
    if (path == topic::kTactileDiagnostics) {
      return wire::encode(wire::TactileGloveDiagnostics{static_cast<std::uint32_t>(ms), ms / 10, 0, 0, 0});
    }
    return CommonLive::sample(path, t, seq);
  }

  StatusCode receive(std::string_view path, std::span<const std::uint8_t> bytes, Time t) override {
    if (path != topic::kJointCommand) return CommonLive::receive(path, bytes, t);
    auto cmd = wire::read_exactly<wire::HandJointCommand>(bytes);
    // Bytes that do not decode give DeserializeFailed, while a decoded command with the wrong
    // number of positions, or one the motion refuses, gives InvalidArgument.
    if (!cmd) return StatusCode::DeserializeFailed;
    return command(cmd->position, t);
  }

 private:
  std::uint8_t handedness_;
};

// ---- Example device -------------------------------------------------------------------------------------

class ExampleLive final : public CommonLive {
 public:
  std::optional<Bytes> sample(std::string_view path, Time t, std::uint32_t seq) override {
    if (path == topic::kTestSub) return example_payload(seq);
    return CommonLive::sample(path, t, seq);
  }
};

}  // namespace

std::vector<std::uint8_t> example_payload(std::uint32_t seq) {
  static constexpr std::size_t kLengths[] = {0, 1, 7, 300, 2000};
  // The lengths repeat every five sequence numbers: seq 3 gives 300 bytes and seq 5 an empty
  // payload again.
  std::vector<std::uint8_t> out(kLengths[seq % std::size(kLengths)]);
  // Bytes count up from seq and wrap at 256, so for seq 3 the byte at index 253 is 0. A reader can
  // work out the whole payload from seq alone.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seq + i);
  return out;
}

std::unique_ptr<LiveData> make_live_data(const Identity& identity, std::uint64_t seed, std::uint64_t imu_mount_seed,
                                         std::uint64_t hand_seed) {
  // Only the glove uses the two extra seeds. The switch has no default, so a compiler can warn
  // when a new device type is not handled.
  switch (identity.type) {
    case DeviceType::Glove:
      return std::make_unique<GloveLive>(identity.hand == Handedness::Right, seed, imu_mount_seed, hand_seed);
    case DeviceType::Zh2: return std::make_unique<Zh2Live>(identity.hand == Handedness::Right, seed);
    case DeviceType::Zh1: return std::make_unique<Zh1Live>(static_cast<std::uint8_t>(identity.hand), seed);
    case DeviceType::Example: return std::make_unique<ExampleLive>();
  }
  // Reached only for a type value outside the cases above; the result is then a right-hand
  // Zh2Live, so the caller does not get a null pointer.
  return std::make_unique<Zh2Live>(true, seed);
}

}  // namespace zarn::sim
