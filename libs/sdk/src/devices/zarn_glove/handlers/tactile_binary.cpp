// tactile_binary: per-pixel contact flags for the device's latest tactile residual, by the binary detector of its
// contact calibration with the user's sensitivity. Each upstream item is only a tick: the residual and its z come
// from latest_tactile_residual.
#include <cmath>

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/tactile_drain.hpp"
#include "devices/zarn_glove/handlers/tactile_model_watch.hpp"
#include "devices/zarn_glove/handlers/tactile_residual.hpp"
#include "zarn/tactile_calibrator/inference.hpp"
#include "zarn/tactile_calibrator/loader.hpp"

namespace zarn::sdk::glove {
namespace {

namespace tc = tactile_calibrator;

constexpr std::string_view kTactileBinaryTarget = "zarn_sdk::devices::zarn_glove::handlers::tactile_binary";
constexpr std::string_view kSensitivityKey = "algorithms.tactile_binary.sensitivity";
constexpr std::uint32_t kSensitivityEvery = 10;

// The watch fills the first two texts at run time, so their {} must keep the number and order
// given in TactileModelKind; rejected is itself printed as an argument.
const TactileModelKind<tc::ContactNpz> kBinaryModel{
    .target = kTactileBinaryTarget,
    .load = tc::load_contact_npz,
    .empty = tc::untrained_contact_npz,
    .incompatible = "tactile_binary: contact calibration INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). "
                    "Fail-closed: NOT publishing binary until a 744-dim contact model is provided (no all-zero 'no "
                    "contact' output).",
    .reloaded = "tactile_binary: reloaded calibration for sn={} from {}",
    .rejected = "tactile_binary: model reload rejected; will retry after the next poll",
};

// What the handler keeps between ticks. state is built from watch.model, so it has to be rebuilt
// whenever the watch replaces the model.
struct BinaryTask {
  std::string serial;
  SdkParamStorePtr store;
  TactileModelWatch<tc::ContactNpz> watch;
  tc::TactileBinaryState state;
  float sensitivity = 1.0f;
  std::uint32_t since_read = kSensitivityEvery;  // read on the first item

  std::optional<HubMessage> step(const std::vector<std::uint8_t>&) {
    const auto residual = latest_tactile_residual_get(serial);
    if (!residual) return std::nullopt;
    // Runs before the watch's tick, so a residual of the wrong length neither reaches the detector
    // nor counts toward the next look at the model directory.
    if (check_tactile_frame_length(serial, "tactile_binary", 0x8101, residual->record.data.size()) !=
        TactileLengthClass::Accepted) {
      return std::nullopt;
    }
    // Comes before the fail_closed test because a successful reload inside tick is what clears
    // that flag; in the other order a handler that started closed would never open.
    if (watch.tick()) state = tc::new_tactile_binary_state(watch.model, sensitivity);
    if (watch.fail_closed) return std::nullopt;
    // Counts only items that got this far: the start value 10 becomes 11 on the first, so the
    // setting is read on items 1, 11, 21 and so on.
    if (++since_read >= kSensitivityEvery) {
      sensitivity = tactile_binary_sensitivity(*store);
      since_read = 0;
    }
    // Set on each item, so a new sensitivity takes effect without rebuilding the detector state.
    state.sensitivity = sensitivity;
    core::schemas::TactileBinary out;
    // The flags carry the header of the residual they were computed from, so two ticks without a
    // new residual between them give two records with the same header.
    out.header = residual->record.header;
    out.data = tc::tactile_binary_infer(state, residual->z);
    return encode_message(out);
  }
};

}  // namespace

float tactile_binary_sensitivity(const SdkParamStore& store) {
  float s = 1.0f;
  // A whole number may be stored as an integer, so both types are accepted; a missing value or
  // another type leaves 1.0.
  if (auto v = store.get(kSensitivityKey)) {
    if (const auto* d = v->get_if<double>()) s = static_cast<float>(*d);
    else if (const auto* i = v->get_if<std::int64_t>()) s = static_cast<float>(*i);
  }
  // Must precede the clamp, which would let NaN through and turn infinity into 3.0. Finite values
  // are only limited: 0.1 becomes 0.5 and 5 becomes 3.0.
  if (!std::isfinite(s)) s = 1.0f;
  return std::clamp(s, 0.5f, 3.0f);
}

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tactile_binary_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  // Building the watch loads the model here, before the loop starts; state is left empty until the
  // next statement because it needs that model.
  auto task = std::make_shared<BinaryTask>(BinaryTask{store->serial(), store, TactileModelWatch(kBinaryModel, store), {}});
  task->state = tc::new_tactile_binary_state(task->watch.model, task->sensitivity);
  inputs.clear();
  return start_drain_loop(runtime, std::move(upstream), kTactileCapacity,
                          DrainLoop{.target = kTactileBinaryTarget,
                                    .name = "tactile_binary",
                                    .serial = task->serial,
                                    .step = [task](const std::vector<std::uint8_t>& b) { return task->step(b); }});
}

}  // namespace zarn::sdk::glove
