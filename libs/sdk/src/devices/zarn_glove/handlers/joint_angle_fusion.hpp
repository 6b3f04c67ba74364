#pragma once
// The EMF/IMU fusion of a hand_joint_angles task: while a synthesized stream of the device is consumed, each solved
// frame corrects the device's finger filters with the EMF (where its gate lets it), runs the post filter of each
// finger and stores the three synthesized records. The first frame without a consumer unbinds: the filters are
// reset and the records removed. Each frame meets the filters with their IMU stepped to its device time
// (imu_pairing.hpp); a frame whose filters' IMU is further from it than the pairing tolerance is dropped and counted.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/hand_solver.hpp"
#include "devices/zarn_glove/handlers/joint_angle_post_filter.hpp"
#include "devices/zarn_glove/handlers/kf_shared.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::sdk::glove {

struct StallAccumulator {
  bool valid = false;
  std::uint64_t last_update_count = 0;
  double seconds = 0;
};

// The step from the previous fused frame at `t_prev` (s) to one at `t`: the gap when it is positive and under
// 0.1 s, else 1/120. `t_prev` becomes `t`.
double fusion_frame_dt(std::optional<double>& t_prev, double t);

// (x, y, z, w) of a rotation, by the trace-based conversion.
core::schemas::Quaternion_for_float quaternion_of(const Mat3d& r);

class HandFusion {
 public:
  HandFusion(std::string serial, bool is_right, SdkParamStorePtr store);

  // One solved frame, fused when a synthesized stream of the device is consumed, else unbinding a binding.
  void on_frame(const core::schemas::EmfPoseArray& poses, const algorithms::HandSolveResult& solved,
                const core::schemas::HandJointAngles& angles);
  // A frame the solver passed over (a starved host): what the frame tells the bound filters without a solution,
  // each finger's EMF orientation for the planted alignment, still reaches them at the frame's device time, and
  // with no EMF correction for it they take their IMU measurement until the next fused frame.
  void on_skipped(const core::schemas::EmfPoseArray& poses);
  // Resets the bound filters, drops the binding and removes the records.
  void unbind();
  bool bound() const { return !bound_.empty(); }

  // The fusion of one frame, whatever the consumers.
  void fuse(const core::schemas::EmfPoseArray& poses, const algorithms::HandSolveResult& solved,
            const core::schemas::HandJointAngles& angles);

  // The frames dropped for having no IMU partner within the pairing tolerance.
  std::uint64_t unpaired_frames() const { return unpaired_; }

  const EmfGate& gate(std::size_t finger) const { return gates_[finger]; }
  const PostFilterState& post_filter(std::size_t finger) const { return post_[finger]; }

 private:
  struct Bound {
    SharedFingerKfPtr filter;
    std::size_t finger = 0;      // thumb 0 ... pinky 4
    std::size_t first_frame = 0;  // its first joint frame among the solution's
  };
  struct FkEntry {
    std::size_t first_frame;
    FingerFk fk;
  };
  struct FusedEntry {
    std::size_t finger;
    Angles5 angles;
    std::uint8_t state;
  };

  void bind();
  void clear_per_finger();
  void without_emf();
  // Steps the bound filters' waiting IMU up to the frame; whether each is then within the pairing tolerance of it
  // (a frame that is not counts when `count`).
  bool paired_in_time(std::uint64_t frame_us, bool count);
  void store_records(const core::schemas::EmfPoseArray& poses, const algorithms::HandSolveResult& solved,
                     const core::schemas::HandJointAngles& angles, const std::vector<FkEntry>& fk,
                     const std::vector<FusedEntry>& fused) const;

  std::string serial_;
  bool is_right_ = false;
  SdkParamStorePtr store_;
  std::array<double, 3> thumb_base_rpy_{};
  std::vector<Bound> bound_;
  std::array<EmfGate, 5> gates_{};
  std::array<StallAccumulator, 5> stalls_{};
  std::array<PostFilterState, 5> post_{};
  std::optional<double> t_prev_;
  std::uint64_t unpaired_ = 0;
  std::optional<std::uint64_t> unpaired_logged_us_;
};

}  // namespace zarn::sdk::glove
