#include "devices/zarn_glove/handlers/imu_pairing.hpp"

#include <algorithm>


namespace zarn::sdk::glove {

void ImuPairing::set_paired(algorithms::OnlineFingerKf& kf, bool paired) {
  if (!paired) step_until(kf, UINT64_MAX);
  paired_ = paired;
}

void ImuPairing::take(algorithms::OnlineFingerKf& kf, const ImuSample& s) {
  newest_us_ = std::max(newest_us_, s.us);
  if (!paired_ || s.us == 0 || s.us <= stepped_us_) {
    step(kf, s);
    return;
  }
  // In device-time order: the finger's and the palm's samples come from two streams.
  auto at = queue_.end();
  while (at != queue_.begin() && std::prev(at)->us > s.us) --at;
  queue_.insert(at, s);
  if (newest_us_ <= kImuWaitUs) return;
  const std::uint64_t waited_enough = newest_us_ - kImuWaitUs;
  if (queue_.empty() || queue_.front().us > waited_enough) return;
  // No EMF correction comes for these samples' time (its frames, when they come, are too late to pair): the filter
  // takes its own IMU measurement for them, as for any time the EMF does not correct it.
  kf.emf_valid = false;
  step_until(kf, waited_enough);
}

void ImuPairing::step_until(algorithms::OnlineFingerKf& kf, std::uint64_t us) {
  while (!queue_.empty() && queue_.front().us <= us) {
    step(kf, queue_.front());
    queue_.pop_front();
  }
}

void ImuPairing::clear() {
  queue_.clear();
  stepped_us_ = 0;
  newest_us_ = 0;
  emf_until_us_ = 0;
}

void ImuPairing::step(algorithms::OnlineFingerKf& kf, const ImuSample& s) {
  if (paired_ && s.us > emf_until_us_) kf.emf_valid = false;
  if (s.palm) {
    algorithms::online_kf_update_palm(kf, s.accel, s.gyro);
  } else {
    kf.imu_measure = s.measure;
    algorithms::online_kf_update(kf, s.accel, s.gyro);
    kf.imu_measure = true;
  }
  stepped_us_ = std::max(stepped_us_, s.us);
}

}  // namespace zarn::sdk::glove
