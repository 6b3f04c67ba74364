#pragma once
// The hand IK entry of the SDK: built once from the URDF text of a user's calibrated hand, it turns
// the five measured fingertip coil poses of each frame into the hand's 21 joint angles, a confidence
// and the remaining errors per finger, and four landmark poses per finger.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/gauge/algo/kinematics/ik_solver.hpp"
#include "zarn/gauge/error.hpp"

namespace zarn::gauge {

// The measured pose of a finger's receiver coil in the transmitter frame.
struct FingertipTarget {
  std::array<float, 4> quaternion{0, 0, 0, 1};  // x, y, z, w; need not be normalised
  std::array<float, 3> position{};              // metres
};

struct IkSolveOutput {
  std::array<double, kHandAngles> joint_angles{};  // radians, thumb 5 then 4 per finger
  std::array<double, kFingerCount> confidence{};   // in [0, 1]
  std::array<double, kFingerCount> position_error{};        // metres
  std::array<double, kFingerCount> rotation_error_deg{};    // degrees
  // Per finger its four landmark poses in the wrist frame, each quaternion x, y, z, w then position.
  std::array<std::array<float, 28>, kFingerCount> landmarks{};
};

class IkApiError {
 public:
  enum class Kind : std::uint8_t { UrdfFormat, Io, Config, ThreadPoolBuild };

  IkApiError(Kind kind, std::string detail, Error source)
      : kind_(kind), detail_(std::move(detail)), source_(std::move(source)) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // "URDF format error: {message}", "io error during {step}", "config error during {step}",
  // "thread pool build error during {step}".
  [[nodiscard]] std::string message() const;
  [[nodiscard]] const Error& source() const { return source_; }
  [[nodiscard]] Error to_error() const { return Error(message(), source_); }

 private:
  Kind kind_;
  std::string detail_;  // the message or the step
  Error source_;
};

class IkApiSolver {
 public:
  // From a wrist-base description (as the calibration returns it); a text naming its robot
  // "left_hand" gets the mirrored joint limits.
  static std::expected<IkApiSolver, IkApiError> from_urdf_str(std::string_view urdf,
                                                              std::optional<QpIkConfig> config = std::nullopt);
  IkApiSolver(IkApiSolver&&) noexcept;
  IkApiSolver& operator=(IkApiSolver&&) noexcept;
  ~IkApiSolver();

  // Switching on builds the pool of five "gauge-ik-N" threads once; switching off keeps it.
  std::expected<void, IkApiError> set_parallel(bool on);

  // One frame. Does not fail: an unreachable finger returns its best angles with confidence 0.
  IkSolveOutput solve(const std::array<FingertipTarget, kFingerCount>& targets);

  [[nodiscard]] bool is_left() const { return left_; }
  // Finger i is always solved on solver i.
  [[nodiscard]] std::vector<QpIkSolver>& finger_solvers() { return solvers_; }

 private:
  struct Pool;
  IkApiSolver(std::vector<QpIkSolver> solvers, bool left);

  std::vector<QpIkSolver> solvers_;
  bool left_ = false;
  std::unique_ptr<Pool> pool_;
};

// 1 for an exact fit, falling linearly to 0 at 2 cm of position error (metres in); NaN gives 0.
double ik_confidence(double position_error);

// The per-frame solve (IkApiSolver::solve).
IkSolveOutput solve_ik_api(IkApiSolver& solver, const std::array<FingertipTarget, kFingerCount>& targets);

}  // namespace zarn::gauge
