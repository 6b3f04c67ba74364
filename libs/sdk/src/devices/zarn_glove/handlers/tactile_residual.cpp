// tactile_residual: for the newest tactile frame, the per-pixel residual of the measured pressure against what the
// device's contact model predicts from the hand's latest joint angles (fresh ones only), published and kept with
// its normalised excess in latest_tactile_residual for the binary contact stream.
#include "devices/zarn_glove/handlers/tactile_residual.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/latest_joint_angles.hpp"
#include "devices/zarn_glove/handlers/tactile_drain.hpp"
#include "devices/zarn_glove/handlers/tactile_model_watch.hpp"
#include "devices/zarn_glove/qpos.hpp"
#include "zarn/tactile_calibrator/inference.hpp"
#include "zarn/tactile_calibrator/loader.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;
namespace tc = tactile_calibrator;

constexpr std::string_view kTactileResidualTarget = "zarn_sdk::devices::zarn_glove::handlers::tactile_residual";
// The limit is inclusive and works one way: with angles stamped 1,000,000 a frame at 1,150,000
// still gets joints and one at 1,150,001 does not, while a frame older than the angles passes
// whatever the distance.
constexpr std::uint64_t kFreshUs = 150'000;
constexpr std::uint32_t kTimingEvery = 120;

// Entries are keyed by device serial. The transparent std::less<> lets a lookup take a string_view
// without building a string; getters share the lock, while set and remove hold it alone.
struct ResidualRegistry {
  std::shared_mutex mu;
  std::map<std::string, TactileResidualPtr, std::less<>> latest;
};
ResidualRegistry& residual_registry() {
  static auto* r = new ResidualRegistry;  // outlives every handler task
  return *r;
}

// The joint values to use with a tactile frame of that time: none when the angles are missing, either stamp is 0,
// or the frame is more than 150 ms newer than the angles.
std::optional<std::array<double, 20>> fresh_joints(const JointAnglesPtr& angles, std::uint64_t frame_us) {
  if (!angles || frame_us == 0 || angles->header.timestamp_us == 0) return std::nullopt;
  // The stamps are unsigned, so the order test has to come before the subtraction: for a frame
  // older than the angles the difference would wrap to a huge number and the joints would be
  // refused.
  if (frame_us > angles->header.timestamp_us && frame_us - angles->header.timestamp_us > kFreshUs) return std::nullopt;
  return hand_joint_angles_to_qpos(*angles);
}

const TactileModelKind<tc::ContactModel> kResidualModel{
    .target = kTactileResidualTarget,
    .load = tc::load_trained_contact_model,
    .empty = tc::untrained_contact_model,
    .incompatible = "tactile_residual: contact model INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). Fail-closed: "
                    "NOT publishing residual until a 744-dim contact model is provided (no all-zero 'no contact' "
                    "output).",
    .reloaded = "tactile_residual: reloaded contact model for sn={} from {}",
    .rejected = "tactile_residual: model reload rejected; will retry after the next poll",
};

// What one subscription keeps between frames. state is built from watch.model, so the two must
// change together: whoever replaces the model has to rebuild the state before the next inference.
struct ResidualTask {
  std::string serial;
  TactileModelWatch<tc::ContactModel> watch;
  tc::ResidualState state;
  std::uint64_t timing_sum_us = 0, timing_max_us = 0;
  std::uint32_t timing_count = 0;

  // Turns one encoded frame into one encoded residual record. An empty result means nothing is
  // published for that frame; such an early return leaves the registry as it was, so a getter
  // still sees the entry of the last published frame.
  std::optional<HubMessage> step(const std::vector<std::uint8_t>& bytes) {
    auto frame = core::deserialize_postcard<core::schemas::TactileFrame>(bytes);
    if (!frame) {
      log::warn(kTactileResidualTarget, "tactile_residual: failed to deserialize TactileFrame: {}", core::to_string(frame.error()));
      return std::nullopt;
    }
    if (check_tactile_frame_length(serial, "tactile", 0x100, frame->data.size()) != TactileLengthClass::Accepted) {
      return std::nullopt;
    }
    // Missing or outdated joints do not stop the frame: the inference then runs with an empty q.
    const auto joints = fresh_joints(latest_hand_joint_angles_get(serial), frame->header.timestamp_us);
    // A true tick means the watch now holds another model. The state is rebuilt at once, ahead of
    // the fail_closed test, so it never lags behind watch.model.
    if (watch.tick()) state = tc::new_residual_state(watch.model);
    if (watch.fail_closed) return std::nullopt;

    const auto start = std::chrono::steady_clock::now();
    // q is only a view into joints, which therefore has to stay alive and unchanged until the
    // inference returns.
    std::optional<std::span<const double>> q;
    if (joints) q = std::span<const double>(*joints);
    auto out = tc::tactile_residual_infer(state, frame->data, q, frame->header.timestamp_us);
    // Measures the inference alone, without decoding, model reload or encoding, and counts a call
    // that gave no result as well.
    time(std::chrono::steady_clock::now() - start);
    // A frame without an inference result is still published, with the neutral output built from
    // its own data, so the stream does not skip it.
    if (!out) out = tc::neutral_residual_output(frame->data);

    auto entry = std::make_shared<TactileResidualEntry>();
    entry->record.header = frame->header;
    entry->record.data = std::move(out->residual);
    entry->z = std::move(out->z);
    // The entry is stored before the record is returned for publishing, so a subscriber that
    // reacts to the record can already find the z of the same frame. From here on readers may hold
    // the entry, so it must not be modified.
    latest_tactile_residual_set(serial, entry);
    return encode_message(entry->record);
  }

  void time(std::chrono::steady_clock::duration d) {
    const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    timing_sum_us += us;
    timing_max_us = std::max(timing_max_us, us);
    // Until the 120th call only the sums grow. That call logs and starts a new window, so the
    // divisor equals the number of samples: a sum of 60,000 us gives an average of 500 us.
    if (++timing_count < kTimingEvery) return;
    log::debug(kTactileResidualTarget, "tactile_residual step timing (n=120): avg={}us max={}us", timing_sum_us / kTimingEvery,
               timing_max_us);
    timing_sum_us = timing_max_us = 0;
    timing_count = 0;
  }
};

}  // namespace

// Copies the shared pointer under the lock, so the caller's entry stays valid after a later set or
// remove; null when the serial has no entry.
TactileResidualPtr latest_tactile_residual_get(std::string_view serial) {
  auto& r = residual_registry();
  std::shared_lock lock(r.mu);
  auto it = r.latest.find(serial);
  return it == r.latest.end() ? nullptr : it->second;
}

void latest_tactile_residual_set(std::string_view serial, TactileResidualPtr entry) {
  auto& r = residual_registry();
  std::unique_lock lock(r.mu);
  // Looking up first means an owned key string is built only for a serial's first entry; later
  // frames just swap the pointer.
  auto it = r.latest.find(serial);
  if (it == r.latest.end()) {
    r.latest.emplace(std::string(serial), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

void latest_tactile_residual_remove(std::string_view serial) {
  auto& r = residual_registry();
  std::unique_lock lock(r.mu);
  if (auto it = r.latest.find(serial); it != r.latest.end()) r.latest.erase(it);
}

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tactile_residual_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  auto task = std::make_shared<ResidualTask>(ResidualTask{store->serial(), TactileModelWatch(kResidualModel, store), {}});
  // The state needs the watch's model, so it is filled in once the task and its watch exist.
  // Without this the first frames would run on an empty state unless tick happened to report a
  // change.
  task->state = tc::new_residual_state(task->watch.model);
  inputs.clear();
  // A copy of its own for on_end, which removes the registry entry by serial and so needs no
  // access to the task.
  const std::string serial = task->serial;
  return start_drain_loop(runtime, std::move(upstream), kTactileCapacity,
                          DrainLoop{.target = kTactileResidualTarget,
                                    .name = "tactile_residual",
                                    .serial = serial,
                                    .step = [task](const std::vector<std::uint8_t>& b) { return task->step(b); },
                                    .on_end = [serial] { latest_tactile_residual_remove(serial); }});
}

}  // namespace zarn::sdk::glove
