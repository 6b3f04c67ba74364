#pragma once
// What the kf_imu handlers, the hand_joint_angles fusion and the synthesized streams of a device share, process-wide
// and keyed by serial number: the finger filters, the count of running synthesized handlers and the three records
// the fusion leaves for the synthesized streams. The stores outlive the handlers; each is a map behind a
// reader-writer lock that is held only for a lookup, an insert or a removal.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "algorithms/online_kf.hpp"
#include "devices/zarn_glove/handlers/imu_pairing.hpp"
#include "devices/zarn_glove/imu_mount.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::sdk::glove {

inline constexpr std::string_view kKfSharedTarget = "zarn_sdk::devices::zarn_glove::handlers::kf_shared";

// One finger's filter, fed by its kf_imu handler, the palm handler and the fusion: every access takes `mu`. The
// handlers' samples reach `kf` through `imu`, which holds them for the fusion's EMF frames while one is bound.
struct SharedFingerKf {
  std::mutex mu;
  algorithms::OnlineFingerKf kf;
  ImuPairing imu;
};
using SharedFingerKfPtr = std::shared_ptr<SharedFingerKf>;

inline constexpr std::array<std::string_view, 5> kKfFingers{"thumb", "index", "middle", "ring", "pinky"};

// The matrix of an "imu_mount.<key>" parameter, or none.
using ImuMountLookup = std::function<std::optional<ImuMountMatrix>(std::string_view key)>;

// A fresh filter (2 ms step) of that finger with its mountings from `lookup`, logging what is missing.
SharedFingerKfPtr kf_filter_new(std::string_view finger, const ImuMountLookup& lookup);

// The filter of (the store's serial number, finger), created with the device's IMU-mount parameters (else the side's
// built-in defaults) when there is none yet. Two callers never create two filters for one key.
SharedFingerKfPtr kf_state_for(const SdkParamStore& store, bool is_right, std::string_view finger);
// The same for a serial number and a mounting lookup of the caller's.
SharedFingerKfPtr kf_state_for(std::string_view serial, std::string_view finger, const ImuMountLookup& lookup);
// Drops every filter of exactly that serial number; handlers that hold one keep feeding it, the next kf_state_for
// builds a new one.
void kf_states_reset(std::string_view serial);

// Whether a synthesized handler of the device runs.
bool synthesized_consumers_active(std::string_view serial);
void register_synthesized_consumer(std::string_view serial);
// Count − 1 (not below 0); the entry goes when the count before was below 2.
void unregister_synthesized_consumer(std::string_view serial);

// Registers a synthesized consumer for as long as it lives, so that every way a handler ends unregisters it.
class SynthesizedConsumerGuard {
 public:
  explicit SynthesizedConsumerGuard(std::string serial);
  ~SynthesizedConsumerGuard();
  SynthesizedConsumerGuard(const SynthesizedConsumerGuard&) = delete;
  SynthesizedConsumerGuard& operator=(const SynthesizedConsumerGuard&) = delete;

 private:
  std::string serial_;
};

// The latest record of each device, shared and immutable.
template <class T>
class RecordStore {
 public:
  using Ptr = std::shared_ptr<const T>;

  void set(std::string_view serial, Ptr record) {
    Ptr old;  // released outside the lock
    std::unique_lock lock(mu_);
    auto [it, inserted] = records_.try_emplace(std::string(serial));
    old = std::exchange(it->second, std::move(record));
  }
  Ptr get(std::string_view serial) const {
    std::shared_lock lock(mu_);
    auto it = records_.find(serial);
    return it == records_.end() ? nullptr : it->second;
  }
  void remove(std::string_view serial) {
    Ptr old;
    std::unique_lock lock(mu_);
    auto it = records_.find(serial);
    if (it == records_.end()) return;
    old = std::move(it->second);
    records_.erase(it);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Ptr, std::less<>> records_;
};

RecordStore<core::schemas::HandSkeleton>& synthesized_skeleton_store();
RecordStore<core::schemas::FingertipPoses>& synthesized_tip_poses_store();
RecordStore<core::schemas::FusedHandJointAngles>& synthesized_fused_angles_store();
// Removes the device's record from all three stores.
void synthesized_records_remove(std::string_view serial);

}  // namespace zarn::sdk::glove
