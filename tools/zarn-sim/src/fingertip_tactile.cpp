// The ZH2 fingertip tactile nodes (fingertip_tactile.hpp): their state, model and calibration, and the switches.
#include "zarn/sim/fingertip_tactile.hpp"

#include <charconv>
#include <map>

#include "fingertip_tactile_fit.hpp"
#include "topics.hpp"

namespace zarn::sim {
namespace {

// Simulates a calibration and model node for each finger, laid over a device model's live data.
// run_fingertip_tactile_nodes wraps the model's LiveData in a decorator that answers the tactile
// state, type and calibrate paths from one shared FingertipTactileNodes and hands other calls to
// the wrapped object. Text switches go through apply() into that same object under its mutex, so a
// later sample or calibrate command sees them. fitted_fingertip_tactile finds the object again
// through a registry keyed by the model's address.
std::mutex tactile_registry_mu;
// Entries are weak, so the registry does not keep any nodes alive. Hold tactile_registry_mu while
// using the map.
std::map<const DeviceModel*, std::weak_ptr<FingertipTactileNodes>>& tactile_registry() {
  static std::map<const DeviceModel*, std::weak_ptr<FingertipTactileNodes>> r;
  return r;
}

// The finger whose node holds `path` under `leaf` ("index/tactile/tactile_state"), or none.
std::optional<std::size_t> finger_of(std::string_view path, std::string_view leaf) {
  for (std::size_t f = 0; f < topic::kFingers.size(); ++f) {
    const std::string_view name = topic::kFingers[f];
    // The exact length leaves room for the name, one slash and the leaf only:
    // "index/tactile/tactile_state" is 5 + 1 + 21 = 27 characters. Tested first, it also keeps
    // path[name.size()] in range.
    if (path.size() == name.size() + 1 + leaf.size() && path.starts_with(name) && path[name.size()] == '/' &&
        path.ends_with(leaf)) {
      return f;
    }
  }
  return std::nullopt;
}

// "ring,pinky" -> ring and pinky; "none" -> no finger.
std::optional<std::array<bool, 5>> parse_fingers(std::string_view text) {
  std::array<bool, 5> out{};
  // All false is a valid result, distinct from nullopt, which stands for text that does not parse.
  if (text == "none") return out;
  if (text.empty()) return std::nullopt;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    // Without a comma, substr(0, npos) takes the whole rest. In "ring,,pinky" the second name is
    // empty, matches no finger and fails the whole list.
    const std::string_view name = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    std::size_t f = 0;
    while (f < topic::kFingers.size() && topic::kFingers[f] != name) ++f;
    if (f == topic::kFingers.size()) return std::nullopt;
    out[f] = true;
  }
  return out;
}

// The model's live data with the nodes' state, model and calibrate command served by the nodes.
class TactileNodesLive final : public LiveData {
 public:
  TactileNodesLive(std::unique_ptr<LiveData> inner, std::shared_ptr<FingertipTactileNodes> nodes)
      : inner_(std::move(inner)), nodes_(std::move(nodes)) {}

  std::optional<std::vector<std::uint8_t>> sample(std::string_view path, Time t, std::uint32_t seq) override {
    // One byte answers each of these two paths, whatever t and seq are, and the wrapped data is
    // not asked.
    if (auto f = finger_of(path, topic::kTactileState)) return std::vector<std::uint8_t>{nodes_->state(*f)};
    if (auto f = finger_of(path, topic::kTactileType)) return std::vector<std::uint8_t>{nodes_->model(*f)};
    return inner_->sample(path, t, seq);
  }
  core::StatusCode receive(std::string_view path, std::span<const std::uint8_t> bytes, Time t) override {
    // The path alone starts the calibration; the payload and t are not looked at.
    if (auto f = finger_of(path, topic::kTactileCalibrate)) return nodes_->calibrate(*f);
    return inner_->receive(path, bytes, t);
  }
  // Plain forwarding from here on: a further LiveData method needs the same to reach the wrapped
  // object.
  std::optional<GloveTruth> glove_truth(double since_boot_s) const override { return inner_->glove_truth(since_boot_s); }
  std::optional<ImuMountTruth> imu_mount_truth() const override { return inner_->imu_mount_truth(); }
  void set_emf_spatial(EmfSpatialModel model) override { inner_->set_emf_spatial(model); }
  void set_emf_degrade(EmfDegrade how) override { inner_->set_emf_degrade(how); }
  void set_sensor_faults(const SensorFaults& faults) override { inner_->set_sensor_faults(faults); }
  void set_joint_error_code(std::uint8_t node, std::uint16_t code) override { inner_->set_joint_error_code(node, code); }
  std::shared_ptr<HandControl> hand_control() const override { return inner_->hand_control(); }
  void set_tactile_layout(TactileLayout layout) override { inner_->set_tactile_layout(layout); }
  void set_tactile_pattern(TactilePattern pattern) override { inner_->set_tactile_pattern(pattern); }

 private:
  std::unique_ptr<LiveData> inner_;
  std::shared_ptr<FingertipTactileNodes> nodes_;
};

}  // namespace

std::string FingertipTactileNodes::apply(std::string_view text) {
  const std::size_t eq = text.find('=');
  const std::string_view key = text.substr(0, eq);
  // Text without '=' is all key and has an empty value, which the checks below turn into an error.
  const std::string_view value = eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
  std::lock_guard lock(mu_);
  if (key == "calibrate-ms") {
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value has to be a number that fits: "300ms" stops at the 'm' and 4294967296
    // overflows, and both are refused.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
      return "error: expected milliseconds, got '" + std::string(value) + "'";
    }
    // Applies to calibrations started later; the end times already in ends_ stay as they are.
    calibration_ = std::chrono::milliseconds(ms);
    return "ok";
  }
  // A null list means either "busy", which has no list of its own, or an unknown key.
  Fingers* list = key == "stuck" ? &stuck_ : key == "other-model" ? &other_model_ : key == "refuse" ? &refuse_ : nullptr;
  if (list == nullptr && key != "busy") return "error: unknown fingertip-tactile switch '" + std::string(key) + "'";
  const auto fingers = parse_fingers(value);
  if (!fingers || (list == nullptr && value == "none")) {
    return "error: expected finger names joined by commas" + std::string(list ? " or none" : "") + ", got '" +
           std::string(value) + "'";
  }
  // The new list replaces the old one: "stuck=ring" after "stuck=index" leaves only ring stuck,
  // and "none" clears it.
  if (list != nullptr) {
    *list = *fingers;
    return "ok";
  }
  // "busy" starts a calibration on the named fingers as a command would, but without consulting
  // refuse_. One shared end time makes them finish together.
  const auto end = Clock::now() + calibration_;
  for (std::size_t f = 0; f < 5; ++f) {
    if ((*fingers)[f]) ends_[f] = end;
  }
  return "ok";
}

std::uint8_t FingertipTactileNodes::state(std::size_t finger) const {
  std::lock_guard lock(mu_);
  const auto& end = ends_[finger];
  if (!end) return 0;
  // The || binds tighter than ?:. A stuck finger reads 1 past its end time, but only once a
  // calibration has started, because of the return above.
  return stuck_[finger] || Clock::now() < *end ? 1 : 0;
}

std::uint8_t FingertipTactileNodes::model(std::size_t finger) const {
  std::lock_guard lock(mu_);
  const bool thumb = finger == 0;
  // The inequality flips the normal value: the thumb reads 1 and the others 0, while a finger in
  // other_model_ reads the opposite.
  return thumb != other_model_[finger] ? 1 : 0;
}

core::StatusCode FingertipTactileNodes::calibrate(std::size_t finger) {
  std::lock_guard lock(mu_);
  if (refuse_[finger]) return core::StatusCode::DeviceBusy;
  // A command during a running calibration starts the period afresh; a refused one leaves the old
  // end time alone.
  ends_[finger] = Clock::now() + calibration_;
  return core::StatusCode::Success;
}

std::shared_ptr<FingertipTactileNodes> fitted_fingertip_tactile(const DeviceModel& model) {
  std::lock_guard lock(tactile_registry_mu);
  const auto it = tactile_registry().find(&model);
  // lock() gives null once the nodes are gone, so an expired entry looks the same as a model never
  // fitted.
  return it == tactile_registry().end() ? nullptr : it->second.lock();
}

std::string_view fingertip_tactile_switches_help() {
  return "calibrate-ms=N (default 300), stuck=FINGERS|none, other-model=FINGERS|none, refuse=FINGERS|none, "
         "busy=FINGERS; FINGERS: thumb,index,middle,ring,pinky joined by commas";
}

void run_fingertip_tactile_nodes(DeviceModel& model) {
  auto nodes = std::make_shared<FingertipTactileNodes>();
  // The callback captures `nodes` by reference, so it has to run before this function returns. The
  // decorator's copy is the one that keeps the nodes alive.
  model.wrap_live_data([&](std::unique_ptr<LiveData> inner) -> std::unique_ptr<LiveData> {
    return std::make_unique<TactileNodesLive>(std::move(inner), nodes);
  });
  std::lock_guard lock(tactile_registry_mu);
  tactile_registry()[&model] = nodes;
}

}  // namespace zarn::sim
