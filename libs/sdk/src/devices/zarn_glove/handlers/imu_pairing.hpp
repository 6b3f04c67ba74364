#pragma once
// The IMU samples of one finger filter, paired in device time with the fusion's EMF frames. The EMF and the IMU
// reach the host by different streams, and on a slow host either runs late: an EMF correction applied to a filter
// whose IMU is at another device time ties the filter's anchor to where the finger is not, and every held frame
// after it is off by the finger's motion in between. While a fusion is bound the samples therefore wait here, in
// device-time order, and the fusion steps those up to each EMF frame's time before correcting the filter. None is
// lost to the wait: a sample kImuWaitUs older than the newest is stepped without it (the EMF is that late, and its
// frames of that time are dropped as unpaired), on the filter's own IMU measurement. Used under the filter's lock.

#include <array>
#include <cstdint>
#include <deque>

#include "algorithms/online_kf.hpp"
#include "devices/zarn_glove/pairing.hpp"

namespace zarn::sdk::glove {

// How long, in the IMU's device time, a sample waits for the EMF frame of its own time. The EMF's path to the fusion
// (its solve, then the hand solver's) reaches the host later than the IMU's, and on a slow host by far more than the
// pairing tolerance: a wait of that tolerance alone stepped the samples past the frames still on their way, and
// dropped those as unpaired.
inline constexpr std::uint64_t kImuWaitUs = 500'000;

struct ImuSample {
  std::uint64_t us = 0;  // device time
  bool palm = false;     // a palm sample (online_kf_update_palm), else the finger's own (online_kf_update)
  bool measure = true;   // a finger sample's step makes its unscented update (OnlineFingerKf::imu_measure)
  std::array<double, 3> accel{}, gyro{};
};

class ImuPairing {
 public:
  // Pairing from now on (a fusion bound), or no more: whatever waits is stepped first.
  void set_paired(algorithms::OnlineFingerKf& kf, bool paired);
  // One sample the decimation let through: stepped at once when not pairing (or unstamped, or older than what was
  // stepped), else queued, and every queued sample more than kImuWaitUs older than the newest stepped.
  void take(algorithms::OnlineFingerKf& kf, const ImuSample& s);
  // Steps the queued samples of device time up to `us`.
  void step_until(algorithms::OnlineFingerKf& kf, std::uint64_t us);
  // The EMF corrected the filter at a frame of device time `us`. A correction stands in for the IMU measurement of
  // the samples up to the next frame only: a sample more than the pairing tolerance after it (the frames between
  // lost on the way, or dropped) is stepped on the filter's own IMU measurement.
  void corrected_at(std::uint64_t us) { emf_until_us_ = us + kPairingToleranceUs; }
  // Forgets the queue and the times (the filter was reset).
  void clear();

  bool paired() const { return paired_; }
  // The device time of the newest sample stepped and of the newest taken; 0 before the first.
  std::uint64_t stepped_us() const { return stepped_us_; }
  std::uint64_t newest_us() const { return newest_us_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  void step(algorithms::OnlineFingerKf& kf, const ImuSample& s);

  bool paired_ = false;
  std::deque<ImuSample> queue_;
  std::uint64_t stepped_us_ = 0;
  std::uint64_t newest_us_ = 0;
  std::uint64_t emf_until_us_ = 0;
};

}  // namespace zarn::sdk::glove
