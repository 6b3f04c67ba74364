/*
 * Computes the hand's rigid-body kinematics and dynamics from a constant model and a mutable joint
 * state. Writing q or qd does not refresh anything: update_kinematics recomputes poses and axes,
 * and update_model_state also recomputes the bias torques. The Jacobian, mass matrix and inverse
 * dynamics read those stored poses, so an update must come first. Spatial quantities are all taken
 * at the world origin, which lets bodies be summed without shifting them.
 */
#include "zarn/doctor/diagnosis/device/zarn_hand2/opposition/pure_model.hpp"

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>

namespace zarn::doctor::opposition {
namespace {

Vec3 vec(const Triple& t) { return {t[0], t[1], t[2]}; }

void check_body(std::size_t body) {
  if (body >= kJoints) std::abort();  // body indices come from the fixed numbering
}

// A spatial inertia about the world origin: mass, first moment m c, rotational inertia about the origin.
struct SpatialInertia {
  double m = 0;
  Vec3 h = Vec3::Zero();
  Mat3 i = Mat3::Zero();
  // Plain sums are valid only because both inertias are about the same point, the world origin.
  void add(const SpatialInertia& o) {
    m += o.m;
    h += o.h;
    i += o.i;
  }
};

// Motion and force vectors as (angular, linear) at the world origin.
struct Motion {
  Vec3 w = Vec3::Zero();
  Vec3 v = Vec3::Zero();
};
using Force = Motion;

// Gives the momentum of a body moving with x, or the inertial force when x is an acceleration.
Force apply(const SpatialInertia& in, const Motion& x) {
  return {in.i * x.w + in.h.cross(x.v), in.m * x.v + x.w.cross(in.h)};
}
Motion cross_motion(const Motion& a, const Motion& b) { return {a.w.cross(b.w), a.w.cross(b.v) + a.v.cross(b.w)}; }
Force cross_force(const Motion& a, const Force& f) { return {a.w.cross(f.w) + a.v.cross(f.v), a.w.cross(f.v)}; }
double dot(const Motion& s, const Force& f) { return s.w.dot(f.w) + s.v.dot(f.v); }

SpatialInertia body_inertia(const OppositionModelState& st, std::size_t b) {
  const ModelBody& body = st.model->bodies[b];
  const Vec3 c = st.body_positions[b] + st.body_rotations[b] * vec(body.com);
  const Mat3 q = st.body_rotations[b] * quat_to_rotation(body.inertial_quat);
  const Mat3 about_c = q * vec(body.diag_inertia).asDiagonal() * q.transpose();
  SpatialInertia out;
  out.m = body.mass;
  out.h = body.mass * c;
  // The parallel-axis term moves the inertia from the centre of mass to the origin. Mass 2 at (0,
  // 0, 3) adds 18 about x and y and nothing about z.
  out.i = about_c + body.mass * (c.squaredNorm() * Mat3::Identity() - c * c.transpose());
  return out;
}

// The linear part is the velocity, at the world origin, of a body turning at unit rate about an
// axis through the joint's position.
Motion subspace(const OppositionModelState& st, std::size_t j) {
  return {st.joint_axes[j], st.body_positions[j].cross(st.joint_axes[j])};
}

struct Kinematics {
  std::array<Vec3, kJoints> positions;
  std::array<Mat3, kJoints> rotations;
  std::array<Vec3, kJoints> axes;
};

// One pass in index order, so a parent must have a lower index than its children; a negative
// parent means the body hangs on the base.
void forward(const OppositionHandModel& model, const JointVector& q, Kinematics& out) {
  const Vec3 base_p = vec(model.base_position);
  const Mat3 base_r = quat_to_rotation(model.base_orientation);
  for (std::size_t i = 0; i < kJoints; ++i) {
    const ModelBody& body = model.bodies[i];
    const bool root = body.parent < 0;
    const Vec3& pp = root ? base_p : out.positions[static_cast<std::size_t>(body.parent)];
    const Mat3& pr = root ? base_r : out.rotations[static_cast<std::size_t>(body.parent)];
    out.positions[i] = pp + pr * vec(body.pos);
    const Mat3 fixed = pr * quat_to_rotation(body.quat);
    // The axis can be taken before the joint's own rotation because turning about an axis leaves
    // it unchanged.
    out.axes[i] = fixed * vec(body.axis);
    out.rotations[i] = fixed * axis_rotation(vec(body.axis), q[static_cast<Eigen::Index>(i)]);
  }
}

// The fallback replaces a vector too short or not finite, where dividing by the length would give
// a meaningless direction.
Vec3 unit_or(const Vec3& v, const Vec3& fallback) {
  const double n = v.norm();
  if (!std::isfinite(n) || n <= 1e-12) return fallback;
  return v / n;
}

bool all_finite(const std::array<double, kFingers>& a) {
  for (double v : a) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

// The order is w, x, y, z, and the length need not be one. (1, 0, 0, 1) normalises to a quarter
// turn about z, with first row 0, -1, 0. A zero or non-finite quaternion becomes the identity.
Mat3 quat_to_rotation(const Quat& quat) {
  double w = quat[0], x = quat[1], y = quat[2], z = quat[3];
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  if (!std::isfinite(n) || n <= 1e-12) return Mat3::Identity();
  w /= n, x /= n, y /= n, z /= n;
  Mat3 r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),     //
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return r;
}

// Rodrigues' formula; u must already have unit length, as it is not normalised here.
Mat3 axis_rotation(const Vec3& u, double t) {
  const double c = std::cos(t), s = std::sin(t);
  Mat3 ux;
  ux << 0, -u.z(), u.y(), u.z(), 0, -u.x(), -u.y(), u.x(), 0;
  return c * Mat3::Identity() + s * ux + (1 - c) * u * u.transpose();
}

OppositionModelState model_state_for(const OppositionHandModel& model, bool side) {
  OppositionModelState st;
  // The state keeps a pointer, so the model must outlive it.
  st.model = &model;
  st.side = side;
  for (std::size_t i = 0; i < kJoints; ++i) st.joint_index_map[i] = i;
  update_model_state(st);
  return st;
}

void update_kinematics(OppositionModelState& st) {
  Kinematics k;
  forward(*st.model, st.q, k);
  st.body_positions = k.positions;
  st.body_rotations = k.rotations;
  st.joint_axes = k.axes;
}

void update_model_state(OppositionModelState& st) {
  update_kinematics(st);
  // With zero acceleration, what remains is the torque that balances gravity and the
  // velocity-dependent forces.
  st.bias_torques = inverse_dynamics(st, st.qd, JointVector::Zero());
}

// The stored bias torques keep their old value until update_model_state runs again.
void zero_joint_velocities(OppositionModelState& st) { st.qd.setZero(); }

const Vec3& body_position(const OppositionModelState& st, std::size_t body) {
  check_body(body);
  return st.body_positions[body];
}

const Mat3& body_rotation(const OppositionModelState& st, std::size_t body) {
  check_body(body);
  return st.body_rotations[body];
}

Vec3 body_point(const OppositionModelState& st, std::size_t body) {
  check_body(body);
  // Bodies are numbered four to a finger with the distal one last: body 7 uses the tip point of
  // finger 1, while body 5 uses its own centre of mass.
  const bool distal = body % 4 == 3;
  const Triple& local = distal ? st.model->tip_points[body / 4] : st.model->bodies[body].com;
  return st.body_positions[body] + st.body_rotations[body] * vec(local);
}

// p and d are in world coordinates. The walk runs from the body to the root, so columns are
// written only for joints that move the body.
PointJacobians point_jacobian(const OppositionModelState& st, std::size_t body, const Vec3& p, const Vec3& d) {
  check_body(body);
  PointJacobians out;
  for (int j = static_cast<int>(body); j >= 0; j = st.model->bodies[static_cast<std::size_t>(j)].parent) {
    const auto ju = static_cast<std::size_t>(j);
    const auto col = static_cast<Eigen::Index>(st.joint_index_map[ju]);
    out.point.col(col) = st.joint_axes[ju].cross(p - st.body_positions[ju]);
    out.direction.col(col) = st.joint_axes[ju].cross(d);
  }
  return out;
}

Eigen::MatrixXd mass_matrix(const OppositionModelState& st) {
  std::array<SpatialInertia, kJoints> composite;
  for (std::size_t i = 0; i < kJoints; ++i) composite[i] = body_inertia(st, i);
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(kJoints, kJoints);
  // Going from the highest index down, each body has gathered its whole subtree before its force
  // is computed and it is added to its parent.
  for (int i = static_cast<int>(kJoints) - 1; i >= 0; --i) {
    const auto iu = static_cast<std::size_t>(i);
    const Force f = apply(composite[iu], subspace(st, iu));
    m(i, i) = dot(subspace(st, iu), f) + st.model->bodies[iu].armature;
    for (int j = st.model->bodies[iu].parent; j >= 0; j = st.model->bodies[static_cast<std::size_t>(j)].parent) {
      // The same f serves each ancestor unshifted because it is expressed at the world origin.
      m(i, j) = m(j, i) = dot(subspace(st, static_cast<std::size_t>(j)), f);
    }
    const int parent = st.model->bodies[iu].parent;
    if (parent >= 0) composite[static_cast<std::size_t>(parent)].add(composite[iu]);
  }
  return m;
}

JointVector inverse_dynamics(const OppositionModelState& st, const JointVector& qd, const JointVector& qdd) {
  std::array<Motion, kJoints> v, a;
  std::array<Force, kJoints> f;
  Motion base_a;
  // Accelerating the base against gravity stands in for a weight on each body. With gravity -9.81
  // along z, a resting body of mass 2 needs 19.62 upwards.
  base_a.v = -vec(st.model->gravity);
  for (std::size_t i = 0; i < kJoints; ++i) {
    const int parent = st.model->bodies[i].parent;
    const Motion vp = parent < 0 ? Motion{} : v[static_cast<std::size_t>(parent)];
    const Motion ap = parent < 0 ? base_a : a[static_cast<std::size_t>(parent)];
    const Motion s = subspace(st, i);
    const auto ii = static_cast<Eigen::Index>(i);
    const Motion sqd{s.w * qd[ii], s.v * qd[ii]};
    v[i] = {vp.w + sqd.w, vp.v + sqd.v};
    // v[i] already includes the joint's own motion, but that part crossed with itself is zero, so
    // the result equals using the parent's velocity.
    const Motion c = cross_motion(v[i], sqd);
    a[i] = {ap.w + c.w + s.w * qdd[ii], ap.v + c.v + s.v * qdd[ii]};
    const SpatialInertia in = body_inertia(st, i);
    const Force ia = apply(in, a[i]);
    const Force gyro = cross_force(v[i], apply(in, v[i]));
    f[i] = {ia.w + gyro.w, ia.v + gyro.v};
  }
  JointVector tau;
  // Forces pass from child to parent, so each torque carries the load of everything further out on
  // the chain.
  for (int i = static_cast<int>(kJoints) - 1; i >= 0; --i) {
    const auto iu = static_cast<std::size_t>(i);
    tau[i] = dot(subspace(st, iu), f[iu]);
    const int parent = st.model->bodies[iu].parent;
    if (parent >= 0) {
      f[static_cast<std::size_t>(parent)].w += f[iu].w;
      f[static_cast<std::size_t>(parent)].v += f[iu].v;
    }
  }
  return tau;
}

// Output columns follow the order of joints, with repeats kept; an empty span gives a matrix with
// no columns.
Eigen::MatrixXd select_joint_columns(const OppositionModelState& st, const Eigen::MatrixXd& m,
                                     std::span<const std::size_t> joints) {
  Eigen::MatrixXd out(m.rows(), static_cast<Eigen::Index>(joints.size()));
  for (std::size_t k = 0; k < joints.size(); ++k) {
    check_body(joints[k]);
    out.col(static_cast<Eigen::Index>(k)) = m.col(static_cast<Eigen::Index>(st.joint_index_map[joints[k]]));
  }
  return out;
}

std::expected<TaskFrames, std::string> project_task_frames(const OppositionHandModel& model,
                                                           const TaskPointOffsets& offsets) {
  // Non-finite offsets must be caught before the comparison with the baked values: a NaN
  // difference is not greater than 1e-12 and would pass as a match.
  for (double d : offsets.depth) {
    if (!std::isfinite(d) || d < 0) return std::unexpected("invalid task point offsets");
  }
  if (!all_finite(offsets.lateral) || !all_finite(offsets.longitudinal)) {
    return std::unexpected("invalid task point offsets");
  }
  const std::array<std::pair<const std::array<double, kFingers>*, const std::array<double, kFingers>*>, 3> pairs{
      {{&offsets.depth, &model.baked_depth_offsets},
       {&offsets.lateral, &model.baked_lateral_offsets},
       {&offsets.longitudinal, &model.baked_longitudinal_offsets}}};
  for (const auto& [given, baked] : pairs) {
    for (std::size_t f = 0; f < kFingers; ++f) {
      if (std::abs((*given)[f] - (*baked)[f]) > 1e-12) {
        return std::unexpected("runtime task-point re-projection requires collision geometry; use baked offsets");
      }
    }
  }
  Kinematics k;
  // The frames are built in the zero pose, which decides which way the opposing finger lies.
  forward(model, JointVector::Zero(), k);
  TaskFrames frames;
  for (std::size_t f = 0; f < kFingers; ++f) {
    const std::size_t b = distal_body(f);
    TaskFrame& t = frames[f];
    t.body = b;
    t.pad_point = vec(model.pad_points[f]);
    t.base_point = t.pad_point;
    t.inner_pad_point = vec(model.inner_pad_points[f]);
    t.pad_normal = vec(model.pad_normals[f]);
    t.a1 = unit_or(-t.pad_point, Vec3::UnitZ());
    t.a2 = unit_or(t.pad_normal.cross(t.a1), Vec3::UnitX());
    const std::size_t opposing = f == 0 ? distal_body(1) : distal_body(0);
    // Rotated into the distal body's frame, where a2 lives. Finger 0 looks towards finger 1 and
    // the others towards finger 0; a2 is flipped if it points away.
    const Vec3 towards = k.rotations[b].transpose() * (k.positions[opposing] - k.positions[b]);
    if (towards.dot(t.a2) < 0) t.a2 = -t.a2;
    t.task_point = t.pad_point + offsets.lateral[f] * t.a1 + offsets.longitudinal[f] * t.a2;
  }
  return frames;
}

}  // namespace zarn::doctor::opposition
