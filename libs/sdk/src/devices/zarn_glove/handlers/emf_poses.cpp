// emf_poses: one pose per receiver coil in the hand model's transmitter frame, from the device's EMF frames,
// with each position's hemisphere resolved by the reach planes of the user's hand model and, once, by a
// first-frame heuristic. The thumb's side of the transmitter (the sign of x) misleads that heuristic twice on a real
// hand: a thumb across the palm lies near x = 0 on either sign, and one swung out in an open palm lies at the other sign.
// Where the thumb's sampled reach says clearly which of p and -p it is, that decides; the side guesses only where it
// cannot (or the model has no reach), and the guess is re-decided on later frames until the reach is clear.
#include "devices/zarn_glove/handlers/emf_poses.hpp"

#include <Eigen/Geometry>
#include <cmath>
#include <algorithm>

#include "algorithms/emf_solver.hpp"
#include "algorithms/imu_fusion.hpp"
#include "devices/zarn_glove/handlers/emf_post_process.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/handler_loop.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;
using core::schemas::EmfPoseArray;
using Eigen::Quaternionf;
using Eigen::Vector3f;

constexpr std::string_view kEmfPosesTarget = "zarn_sdk::devices::zarn_glove::handlers::emf_poses";
struct ThumbDecision {
  bool flip = false;
  bool clear = false;
};

Vector3f position3f_of(const core::schemas::Pose& p) { return {p.position[0], p.position[1], p.position[2]}; }
void set_position(core::schemas::Pose& p, const Vector3f& v) { p.position = {v.x(), v.y(), v.z()}; }

struct EmfPosesState {
  algorithms::EmfSolver solver;
  std::string frame;
  bool is_right = false;
  SdkParamStorePtr store;
  EmfReachPlanes planes;
  std::uint64_t generation = 0;
  bool first_frame_pending = true;
  bool thumb_pending = false;  // the first frame's thumb sign was a guess

  // The thumb at p (this side's model frame): by its sampled reach when one of p and -p is clearly nearer it, else
  // a guess by its side of the transmitter.
  ThumbDecision thumb_decision(const Vector3f& p) const {
    if (planes.enabled) {
      if (const int reach = thumb_reach_side(planes, p); reach != 2) return {reach == 1, true};
    }
    return {p.x() < 0, false};
  }

  void rebuild_planes() {
    generation = store->hand_model_change_counter();
    planes = EmfReachPlanes{};
    auto model = offline_hand_model(*store, is_right, std::nullopt);
    auto built = model ? build_emf_reach_planes(*model->urdf, is_right)
                       : std::expected<EmfReachPlanes, std::string>(std::unexpected(model.error().to_string()));
    if (!built) {
      log::warn(kEmfPosesTarget,
                "The selected hand URDF cannot be used for EMF pose correction: {}. Verify the selected URDF or "
                "recalibrate; standard position handling remains active.",
                built.error());
      return;
    }
    planes = *built;
  }

  std::optional<HubMessage> step(const std::vector<std::uint8_t>& bytes) {
    if (store->hand_model_change_counter() != generation) rebuild_planes();
    auto raw = core::deserialize_postcard<core::schemas::EmfRawData>(bytes);
    if (!raw) {
      log::warn(kEmfPosesTarget, "Failed to deserialize EmfRawData: {}", core::to_string(raw.error()));
      return std::nullopt;
    }
    EmfPoseArray out = algorithms::emf_solve(solver, *raw, frame);
    for (auto& p : out.poses) remap_to_model_frame(p.pose);
    correct(out);
    return encode_message(out);
  }

  void correct(EmfPoseArray& out) {
    auto& poses = out.poses;
    bool first_frame = false;
    if (first_frame_pending) {
      first_frame = std::ranges::any_of(poses, emf_pose_valid);
      if (!first_frame) {
        log::debug(kEmfPosesTarget, "Deferring Zarn Glove first-frame EMF flip: pose frame has no valid channels");
      }
    }
    const std::size_t count = std::min(kEmfFingers, poses.size());
    std::array<Vector3f, kEmfFingers> s{};
    if (first_frame) {
      for (std::size_t k = 0; k < count; ++k) s[k] = position3f_of(poses[k].pose);
    }
    if (is_right) {
      for (auto& p : poses) mirror_right_hand(p.pose);
    }
    // The previous finger's position, when it had a valid one (a plain pair: GCC's flow analysis cannot see
    // through an optional Eigen vector here).
    Vector3f r = Vector3f::Zero();
    bool has_r = false;
    for (std::size_t k = 0; k < count; ++k) {
      auto& pose = poses[k];
      if (!emf_pose_valid(pose)) {
        has_r = false;
        continue;
      }
      const auto flip = [&] {
        set_position(pose.pose, -position3f_of(pose.pose));
        algorithms::emf_solver_flip_channel(solver, k);
      };
      if (planes.enabled) {
        const int side = reach_plane_side(planes, k, position3f_of(pose.pose));
        if (!first_frame) {
          if (side == 1) flip();
          if (k == 0 && thumb_pending) redecide_thumb(side, flip, position3f_of(pose.pose));
          continue;
        }
        if (side != 2) {
          if (side == 1) flip();
          r = side == 1 ? Vector3f(-s[k]) : s[k];
          has_r = true;
          continue;
        }
      } else if (!first_frame) {
        continue;
      }
      // First frame, no plane decision: the thumb by its reach or its side (thumb_decision), every other finger next
      // to the one before it.
      bool flipped = false;
      if (k == 0) {
        const ThumbDecision d = thumb_decision(position3f_of(pose.pose));
        flipped = d.flip;
        thumb_pending = !d.clear && planes.enabled;
      } else {
        flipped = has_r && (-s[k] - r).norm() < (s[k] - r).norm();
      }
      if (flipped) flip();
      r = flipped ? Vector3f(-s[k]) : s[k];
      has_r = true;
    }
    if (first_frame) first_frame_pending = false;
  }

  // A later frame of a thumb whose first sign was a guess (the solver has carried it on): its plane or its reach
  // settles it, and a reach against the carried sign flips it.
  template <class Flip>
  void redecide_thumb(int plane_side, const Flip& flip, const Vector3f& p) {
    if (plane_side != 2) {
      thumb_pending = false;
      return;
    }
    const ThumbDecision d = thumb_decision(p);
    if (!d.clear) return;
    thumb_pending = false;
    if (d.flip) flip();
  }
};

}  // namespace

std::string SpatialCalibStatus::to_string() const {
  switch (kind) {
    case Kind::NotProvided: return "NotProvided";
    case Kind::Undecodable: return "Undecodable";
    case Kind::Empty: return "Empty";
    case Kind::UnsupportedModel: return fmt::format("UnsupportedModel({})", model_id);
    case Kind::Usable: return "Usable";
  }
  return "Unknown";
}

SpatialCalibStatus check_spatial_calibration(const VirtualInputs& inputs) {
  using Kind = SpatialCalibStatus::Kind;
  auto it = inputs.find("emf_spatial_calib_data");
  if (it == inputs.end()) return {};
  auto data = core::deserialize_postcard<core::schemas::EmfSpatialCalibrationData>(it->second);
  if (!data) return {.kind = Kind::Undecodable};
  if (data->model_id == 0 || data->channels.empty()) return {.kind = Kind::Empty, .model_id = data->model_id};
  if (data->model_id != 1) return {.kind = Kind::UnsupportedModel, .model_id = data->model_id};
  return {.kind = Kind::Usable, .model_id = data->model_id, .data = std::move(*data)};
}

bool emf_pose_valid(const core::schemas::EmfPose& pose) {
  const auto& p = pose.pose.position;
  return std::isfinite(pose.confidence) && pose.confidence > 0 && std::isfinite(p[0]) && std::isfinite(p[1]) &&
         std::isfinite(p[2]);
}

void remap_to_model_frame(core::schemas::Pose& pose) {
  static const Quaternionf q_a = Quaternionf(-0.5f, 0.5f, 0.5f, -0.5f).normalized();
  static const Quaternionf q_b = Quaternionf(0.0f, 0.0f, 0.70710677f, 0.70710677f).normalized();
  const auto [x, y, z] = pose.position;
  pose.position = {-x, z, y};
  const auto& o = pose.orientation;
  Quaternionf q(o.w, o.x, o.y, o.z);
  if (const float n = q.norm(); n > 0) q.coeffs() /= n;
  const Quaternionf r = q_b * (q * q_a);
  pose.orientation = {r.x(), r.y(), r.z(), r.w()};
}

void mirror_right_hand(core::schemas::Pose& pose) {
  pose.position[0] = -pose.position[0];
  pose.position[1] = -pose.position[1];
  pose.orientation.x = -pose.orientation.x;
  pose.orientation.y = -pose.orientation.y;
}

std::array<float, 3> structural_offset(const core::schemas::EmfSpatialRuntime& runtime,
                                       const core::schemas::Quaternion_for_float& o, bool is_right) {
  using Eigen::Matrix3f;
  const auto m = algorithms::quat_wxyz_to_matrix_col_major({o.w, o.x, o.y, o.z});
  const Matrix3f rq = Eigen::Map<const Matrix3f>(m.data());  // column-major storage
  const Matrix3f h = is_right ? Vector3f(-1, -1, 1).asDiagonal().toDenseMatrix() : Matrix3f::Identity();
  Matrix3f a, c;
  a << -1, 0, 0, 0, 0, 1, 0, 1, 0;
  c << -1, 0, 0, 0, 0, -1, 0, -1, 0;
  const Matrix3f b = Vector3f(-1, -1, 1).asDiagonal();
  const Vector3f rc(runtime.rx_center_offset_m[0], runtime.rx_center_offset_m[1], runtime.rx_center_offset_m[2]);
  const Vector3f tc(runtime.tx_center_offset_m[0], runtime.tx_center_offset_m[1], runtime.tx_center_offset_m[2]);
  const Vector3f d = (h * a * b) * (tc - (c * rq.transpose() * h * c) * rc);
  return {d.x(), d.y(), d.z()};
}

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> emf_poses_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  auto it = inputs.find("emf_calib_data");
  if (it == inputs.end()) return std::unexpected(SdkError::internal("Missing emf_calib_data in dep_params"));
  auto calibration = core::deserialize_postcard<core::schemas::EmfCalibrationData>(it->second);
  if (!calibration) {
    return std::unexpected(SdkError::internal(
        fmt::format("Failed to deserialize EmfCalibrationData: {}", core::to_string(calibration.error()))));
  }
  const ResolvedHandSide side = resolve_hand_side(hand_side_input(inputs));
  auto state = std::make_shared<EmfPosesState>();
  state->solver = algorithms::emf_solver_new(*calibration);
  state->frame = side.emf_tx_frame;
  state->is_right = side.is_right;
  const SpatialCalibStatus spatial = check_spatial_calibration(inputs);
  if (spatial.kind == SpatialCalibStatus::Kind::NotProvided) {
    log::debug(kEmfPosesTarget, "emf_poses: no spatial calibration provided; using legacy gain path");
  } else if (!spatial.usable()) {
    log::info(kEmfPosesTarget, "emf_poses: spatial calibration not used ({}); using legacy gain path", spatial.to_string());
  } else {
    const std::size_t filled = algorithms::emf_solver_load_spatial(state->solver, *spatial.data);
    log::info(kEmfPosesTarget, "emf_poses: spatial calibration active on {}/{} channels (model_id={})", filled, kEmfFingers,
              spatial.model_id);
  }
  state->store = store;
  HandlerLoop loop{.target = kEmfPosesTarget,
                   .lagged_text = "EMF poses handler lagged {} messages",
                   .closed_text = "EMF poses handler: source closed",
                   .serial = store->serial(),
                   .lag_topic = "emf_poses",
                   .end_on_failed_send = false,
                   .on_start = [state] { state->rebuild_planes(); }};
  inputs.clear();
  return start_handler_loop(runtime, std::move(upstream), kFrameStreamCapacity,
                            [state](const std::vector<std::uint8_t>& bytes) { return state->step(bytes); },
                            std::move(loop));
}

}  // namespace zarn::sdk::glove
