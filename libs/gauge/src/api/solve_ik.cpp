/*
 * Turns five fingertip targets into joint angles, confidences, errors and landmark poses.
 * Construction reroots a wrist-base URDF to the transmitter base, passes it through a temporary
 * file and loads one solver per finger from it. A solve converts all targets first, runs the
 * fingers in sequence or on the thread pool, and then packs the results in finger order. The pool
 * is built on the first request for parallel solving and kept afterwards.
 */
#include "zarn/gauge/api/solve_ik.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>

#include "scalar_math.hpp"
#include "temp_file.hpp"
#include "thread_pool.hpp"
#include "zarn/gauge/algo/joint_limits.hpp"
#include "zarn/gauge/api/urdf.hpp"
#include "zarn/gauge/log.hpp"

namespace zarn::gauge {
namespace {

constexpr std::size_t kFirstAttemptIterations = 40;
constexpr double kRetryThreshold = 0.005;      // metres
constexpr double kZeroConfidenceError = 0.02;  // metres

RowMajorRotation quaternion_rotation(const std::array<float, 4>& xyzw) {
  const double x0 = xyzw[0], y0 = xyzw[1], z0 = xyzw[2], w0 = xyzw[3];
  const double n = std::sqrt(x0 * x0 + y0 * y0 + z0 * z0 + w0 * w0);
  const double x = x0 / n, y = y0 / n, z = z0 / n, w = w0 / n;
  return {w * w + x * x - y * y - z * z, 2 * (x * y - w * z),         2 * (x * z + w * y),
          2 * (x * y + w * z),         w * w - x * x + y * y - z * z, 2 * (y * z - w * x),
          2 * (x * z - w * y),         2 * (y * z + w * x),         w * w - x * x - y * y + z * z};
}

}  // namespace

// A mutex and an atomic cannot be moved, so they live behind a pointer, which lets the solver
// itself be moved.
struct IkApiSolver::Pool {
  std::mutex mutex;  // guards the one-time build
  std::unique_ptr<NamedThreadPool> threads;
  std::atomic<bool> parallel{false};
};

std::string IkApiError::message() const {
  switch (kind_) {
    case Kind::UrdfFormat: return "URDF format error: " + detail_;
    case Kind::Io: return "io error during " + detail_;
    case Kind::Config: return "config error during " + detail_;
    case Kind::ThreadPoolBuild: return "thread pool build error during " + detail_;
  }
  return {};
}

IkApiSolver::IkApiSolver(std::vector<QpIkSolver> solvers, bool left)
    : solvers_(std::move(solvers)), left_(left), pool_(std::make_unique<Pool>()) {}
// The defaulted moves and destructor stand below the definition of Pool because destroying the
// pointer needs the complete type. A moved-from solver has lost its pool and must not be used for
// solving.
IkApiSolver::IkApiSolver(IkApiSolver&&) noexcept = default;
IkApiSolver& IkApiSolver::operator=(IkApiSolver&&) noexcept = default;
IkApiSolver::~IkApiSolver() = default;

std::expected<IkApiSolver, IkApiError> IkApiSolver::from_urdf_str(std::string_view urdf,
                                                                  std::optional<QpIkConfig> config) {
  // Handedness rests on this exact text; the same robot name with other spacing or quotes counts
  // as right-hand.
  const bool left = urdf.find("<robot name=\"left_hand\">") != std::string_view::npos;
  auto tx = reroot_to_tx_base(urdf);
  if (!tx) {
    return std::unexpected(IkApiError(IkApiError::Kind::UrdfFormat,
                                      "expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed",
                                      tx.error().to_error()));
  }
  // The solvers load from a path, so this object has to stay in scope until the loop below has
  // finished.
  auto file = TempUrdfFile::write(*tx);
  if (!file) {
    return std::unexpected(IkApiError(IkApiError::Kind::Io, std::string(file.error().step_name()), Error(file.error().reason)));
  }
  const JointLimits defaults = default_joint_limits();
  const JointLimits limits = left ? mirror_joint_limits(defaults) : defaults;
  const QpIkConfig cfg = config.value_or(QpIkConfig{});
  std::vector<QpIkSolver> solvers;
  solvers.reserve(kFingerCount);
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    // Each solver loads the whole hand but serves only finger f, so no two fingers share a solver
    // during a parallel solve.
    auto s = QpIkSolver::from_urdf(file->path(), limits, cfg);
    if (!s) return std::unexpected(IkApiError(IkApiError::Kind::Config, "QpIkSolver from_urdf", s.error()));
    // The output holds 21 angles: the chains must have the hand's joint counts.
    const std::size_t dof = s->chains().fingers[f].dof;
    if (dof != finger_joint_count(f)) {
      return std::unexpected(IkApiError(IkApiError::Kind::Config, "QpIkSolver from_urdf",
                                        Error("finger chain " + std::to_string(f) + " has " + std::to_string(dof) +
                                              " movable joints, expected " + std::to_string(finger_joint_count(f)))));
    }
    solvers.push_back(std::move(*s));
  }
  log(LogLevel::Info, "zarn_gauge::api::solve_ik",
      std::string("gauge IK solver: detected ") + (left ? "left-hand" : "right-hand") + " URDF, joint limits " +
          (left ? "Y-mirrored (X/Z joints flipped)" : "default"));
  return IkApiSolver(std::move(solvers), left);
}

std::expected<void, IkApiError> IkApiSolver::set_parallel(bool on) {
  if (on) {
    std::lock_guard lock(pool_->mutex);
    // Switching off and on again reuses the existing threads. If the build fails, the function
    // returns before the flag changes, so the previous mode stays in force.
    if (!pool_->threads) {
      auto built = NamedThreadPool::create(kFingerCount, "gauge-ik-");
      if (!built) {
        return std::unexpected(IkApiError(IkApiError::Kind::ThreadPoolBuild, "lazy build IK parallel pool",
                                          Error(built.error())));
      }
      pool_->threads = std::move(*built);
    }
  }
  pool_->parallel.store(on);
  return {};
}

IkSolveOutput IkApiSolver::solve(const std::array<FingertipTarget, kFingerCount>& targets) {
  std::array<Vec3, kFingerCount> positions;
  std::array<RowMajorRotation, kFingerCount> rotations;
  // One scale serves all fingers, since from_urdf_str gives every solver the same configuration.
  // It applies to positions only.
  const double scale = solvers_[0].input_scale();
  for (std::size_t i = 0; i < kFingerCount; ++i) {
    const auto& p = targets[i].position;
    positions[i] = Vec3(p[0], p[1], p[2]) * scale;
    rotations[i] = quaternion_rotation(targets[i].quaternion);
  }

  std::array<FingerIkResult, kFingerCount> results;
  const auto solve_finger = [&](std::size_t i) {
    results[i] = solvers_[i].robust_finger_solve(i, positions[i], rotations[i], kFirstAttemptIterations, kRetryThreshold);
  };
  NamedThreadPool* threads = pool_->threads.get();
  if (pool_->parallel.load() && threads != nullptr) {
    // Each task writes only its own results entry. The tasks refer to locals of this function, so
    // run_all must not return before they have all finished.
    std::array<std::function<void()>, kFingerCount> tasks;
    for (std::size_t i = 0; i < kFingerCount; ++i) tasks[i] = [&solve_finger, i] { solve_finger(i); };
    threads->run_all(tasks);
  } else {
    for (std::size_t i = 0; i < kFingerCount; ++i) solve_finger(i);
  }

  IkSolveOutput out;
  std::size_t k = 0;
  for (std::size_t i = 0; i < kFingerCount; ++i) {
    const FingerIkResult& r = results[i];
    // k runs on across the fingers, so the angles lie end to end; the joint count check at
    // construction keeps the index within the array.
    for (double a : r.angles) out.joint_angles.at(k++) = a;
    out.confidence[i] = ik_confidence(r.position_error);
    out.position_error[i] = r.position_error;
    out.rotation_error_deg[i] = r.rotation_error * kRadToDeg;
    const auto poses = landmark_poses(solvers_[i].chains(), i, r.angles);
    for (std::size_t l = 0; l < 4; ++l) {
      const ChainPose& p = poses[l];
      // Each landmark takes seven floats, quaternion x, y, z, w and then position, so landmark 2
      // starts at offset 14.
      float* dst = out.landmarks[i].data() + 7 * l;
      const double v[7] = {p.rotation.x(), p.rotation.y(), p.rotation.z(), p.rotation.w(),
                           p.translation.x(), p.translation.y(), p.translation.z()};
      for (int c7 = 0; c7 < 7; ++c7) dst[c7] = static_cast<float>(v[c7]);
    }
  }
  return out;
}

double ik_confidence(double position_error) {
  // Falls linearly from 1 at no error to 0 at 0.02 m: an error of 0.005 m gives 0.75. fmin ignores
  // a NaN operand and returns 1.0, which is how a NaN error ends at 0.
  const double c = 1.0 - std::fmin(position_error / kZeroConfidenceError, 1.0);
  return c > 0.0 ? c : 0.0;  // a NaN error gives 0
}

IkSolveOutput solve_ik_api(IkApiSolver& solver, const std::array<FingertipTarget, kFingerCount>& targets) {
  return solver.solve(targets);
}

}  // namespace zarn::gauge
