/*
 * Creates finger filters from mounting matrices and gives callers that ask for the same serial
 * number and finger the same shared instance. The lookup is consulted only while a filter is being
 * built, so a changed mounting parameter takes effect only after kf_states_reset and a new
 * kf_state_for. Beside the filters it counts the synthesized consumers of each serial number and
 * owns the three record stores. The registry locks guard the maps alone; what is inside a filter
 * is guarded by that filter's own mutex.
 */
#include "devices/zarn_glove/handlers/kf_shared.hpp"

#include <utility>
#include <vector>

#include "zarn/runtime/log.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;
using algorithms::KfMat3;

KfMat3 kf_matrix_of(const ImuMountMatrix& m) {
  KfMat3 out;
  for (int r = 0; r < 3; ++r) {
    // The source is row-major: out(1, 2) comes from m[3 * 1 + 2], which is m[5].
    for (int c = 0; c < 3; ++c) out(r, c) = m[static_cast<std::size_t>(3 * r + c)];
  }
  return out;
}

// Keyed by (serial number, finger), so that resetting one serial number never reaches another that merely starts
// with it.
using FilterKey = std::pair<std::string, std::string>;

struct FilterRegistry {
  std::shared_mutex mu;
  std::map<FilterKey, SharedFingerKfPtr, std::less<>> filters;
};

FilterRegistry& filter_registry() {
  static auto* r = new FilterRegistry;  // used by handler tasks to the end of the process
  return *r;
}

struct ConsumerCounts {
  std::shared_mutex mu;
  std::map<std::string, std::uint64_t, std::less<>> counts;
};

ConsumerCounts& consumer_counts() {
  static auto* c = new ConsumerCounts;
  return *c;
}

}  // namespace

SharedFingerKfPtr kf_filter_new(std::string_view finger, const ImuMountLookup& lookup) {
  auto out = std::make_shared<SharedFingerKf>();
  algorithms::OnlineFingerKf& kf = out->kf;
  kf = algorithms::online_kf_new(0.002);
  const std::string f(finger);
  if (auto m = lookup(f + ".r_dh_imu")) {
    kf.r_dh_imu = kf_matrix_of(*m);
  } else {
    kf.r_dh_imu = KfMat3::Identity();
    log::warn(kKfSharedTarget, "imu_mount: no imu_mount.{}.r_dh_imu — pinning identity; run calibrate_imu_mount", f);
  }
  // Set on both branches above, so an identity that stands in for a missing mounting counts as
  // given too.
  kf.mount_from_params = true;
  if (auto m = lookup("palm.b_palm")) {
    kf.b_palm = kf_matrix_of(*m);
  } else {
    log::warn(kKfSharedTarget, "imu_mount: no imu_mount.palm.b_palm — palm chain uses identity");
  }
  if (auto m = lookup("palm.b_palm_emf")) {
    kf.b_palm_emf = kf_matrix_of(*m);
    kf.has_b_palm_emf = true;
  }
  auto planted = lookup("palm.b_palm_planted");
  auto rx = lookup(f + ".r_rx_imu");
  // The two matrices are of use only together: if one is missing, neither is stored and both flags
  // stay as online_kf_new left them.
  if (planted && rx) {
    kf.b_palm_planted = kf_matrix_of(*planted);
    kf.r_rx_imu = kf_matrix_of(*rx);
    kf.has_b_palm_planted = true;
    kf.has_r_rx_imu = true;
    log::info(kKfSharedTarget, "imu_mount: palm closure constants complete ({})", f);
  } else {
    log::info(kKfSharedTarget, "imu_mount: palm closure constants incomplete ({}) — falling back to the seam estimator",
              f);
  }
  return out;
}

SharedFingerKfPtr kf_state_for(std::string_view serial, std::string_view finger, const ImuMountLookup& lookup) {
  FilterRegistry& r = filter_registry();
  FilterKey key{std::string(serial), std::string(finger)};
  {
    std::shared_lock lock(r.mu);
    if (auto it = r.filters.find(key); it != r.filters.end()) return it->second;
  }
  // A shared lock cannot be upgraded, so another caller may insert the key between the two locks.
  // The second look finds that filter instead of building a rival.
  std::unique_lock lock(r.mu);
  if (auto it = r.filters.find(key); it != r.filters.end()) return it->second;
  log::debug(kKfSharedTarget, "kf_shared: new filter {}|{}", key.first, key.second);
  // The lookup runs under the exclusive lock, so it must not call kf_state_for or kf_states_reset:
  // the mutex is not recursive.
  auto made = kf_filter_new(finger, lookup);
  // The key is moved from here, so the log line that prints it has to come first.
  r.filters.emplace(std::move(key), made);
  return made;
}

SharedFingerKfPtr kf_state_for(const SdkParamStore& store, bool is_right, std::string_view finger) {
  const Handedness side = is_right ? Handedness::Right : Handedness::Left;
  // Holding the store by reference is enough, because the lookup is used only during this call and
  // is not kept in the filter.
  return kf_state_for(store.serial(), finger,
                      [&store, side](std::string_view key) { return imu_mount_param(store, side, key); });
}

void kf_states_reset(std::string_view serial) {
  FilterRegistry& r = filter_registry();
  std::vector<SharedFingerKfPtr> dropped;  // released outside the lock
  // Declared after `dropped`, so it is unlocked before the filters are released.
  std::unique_lock lock(r.mu);
  // Keys sort by serial number first, and an empty finger sorts before any other, so this lands on
  // the serial number's first filter.
  auto it = r.filters.lower_bound(FilterKey{std::string(serial), std::string()});
  while (it != r.filters.end() && it->first.first == serial) {
    dropped.push_back(std::move(it->second));
    it = r.filters.erase(it);
  }
}

bool synthesized_consumers_active(std::string_view serial) {
  ConsumerCounts& c = consumer_counts();
  std::shared_lock lock(c.mu);
  auto it = c.counts.find(serial);
  return it != c.counts.end() && it->second != 0;
}

void register_synthesized_consumer(std::string_view serial) {
  ConsumerCounts& c = consumer_counts();
  std::unique_lock lock(c.mu);
  // A new serial number starts at 0 and an existing count is left alone, so the increment below
  // serves both cases.
  auto [it, inserted] = c.counts.try_emplace(std::string(serial), 0);
  ++it->second;
}

void unregister_synthesized_consumer(std::string_view serial) {
  ConsumerCounts& c = consumer_counts();
  std::unique_lock lock(c.mu);
  auto it = c.counts.find(serial);
  if (it == c.counts.end()) return;
  // A count of 1 removes the entry rather than leaving a 0 behind; a count of 2 becomes 1.
  if (it->second < 2) {
    c.counts.erase(it);
  } else {
    --it->second;
  }
}

// The parameter has been moved from by the time the body runs, so the body must use the member.
SynthesizedConsumerGuard::SynthesizedConsumerGuard(std::string serial) : serial_(std::move(serial)) {
  register_synthesized_consumer(serial_);
}

SynthesizedConsumerGuard::~SynthesizedConsumerGuard() { unregister_synthesized_consumer(serial_); }

RecordStore<core::schemas::HandSkeleton>& synthesized_skeleton_store() {
  static auto* s = new RecordStore<core::schemas::HandSkeleton>;
  return *s;
}

RecordStore<core::schemas::FingertipPoses>& synthesized_tip_poses_store() {
  static auto* s = new RecordStore<core::schemas::FingertipPoses>;
  return *s;
}

RecordStore<core::schemas::FusedHandJointAngles>& synthesized_fused_angles_store() {
  static auto* s = new RecordStore<core::schemas::FusedHandJointAngles>;
  return *s;
}

// The stores are locked one after another, so a reader in between can find one record gone and
// another still there.
void synthesized_records_remove(std::string_view serial) {
  synthesized_skeleton_store().remove(serial);
  synthesized_tip_poses_store().remove(serial);
  synthesized_fused_angles_store().remove(serial);
}

}  // namespace zarn::sdk::glove
