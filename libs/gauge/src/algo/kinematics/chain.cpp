/*
 * Loads the kinematic chain of each digit from a URDF file and computes poses and Jacobians along
 * it. load_hand_chains walks from each coil joint up to the root and stores the joints in
 * root-to-coil order. chain_fk then writes the current joint positions and axes into the chain,
 * and chain_jacobian reads them, so chain_fk must run first for the angles in question.
 * landmark_poses does its own pass and leaves the stored state alone.
 */
#include "zarn/gauge/algo/kinematics/chain.hpp"

#include <cmath>

#include "contract.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"

namespace zarn::gauge {
namespace {

// Joint names that tie one digit to the URDF. The landmarks run from the base of the digit to the
// tip, and landmark_poses returns its poses in this order.
struct FingerJoints {
  std::string_view coil;
  std::string_view tip;
  std::array<std::string_view, 4> landmarks;
};

constexpr std::array<FingerJoints, kFingerCount> kFingerJoints = {{
    {"thumb_rx_coil_fixed", "thumb_tip_fixed", {"thumb_metacarpal_fixed", "thumb_mcp", "thumb_ip", "thumb_tip_fixed"}},
    {"index_rx_coil_fixed", "index_finger_tip_fixed",
     {"index_finger_mcp_abd", "index_finger_pip", "index_finger_dip", "index_finger_tip_fixed"}},
    {"middle_rx_coil_fixed", "middle_finger_tip_fixed",
     {"middle_finger_mcp_abd", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip_fixed"}},
    {"ring_rx_coil_fixed", "ring_finger_tip_fixed",
     {"ring_finger_mcp_abd", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip_fixed"}},
    {"pinky_rx_coil_fixed", "pinky_tip_fixed", {"pinky_mcp_abd", "pinky_pip", "pinky_dip", "pinky_tip_fixed"}},
}};

Quat rpy_quaternion(const Vec3& rpy) {
  // Same Rz * Ry * Rx order as rpy_to_matrix.
  Quat q = Eigen::AngleAxisd(rpy.z(), Vec3::UnitZ()) * Eigen::AngleAxisd(rpy.y(), Vec3::UnitY()) *
           Eigen::AngleAxisd(rpy.x(), Vec3::UnitX());
  return q.normalized();
}

ChainJoint chain_joint(const UrdfJoint& j) {
  ChainJoint c;
  c.name = j.name;
  switch (j.type) {
    case UrdfJoint::Type::Revolute:
    case UrdfJoint::Type::Continuous: c.kind = ChainJoint::Kind::Rotational; break;
    case UrdfJoint::Type::Prismatic: c.kind = ChainJoint::Kind::Linear; break;
    default: c.kind = ChainJoint::Kind::Fixed; break;
  }
  // advance builds its quaternion straight from this axis, so it needs unit length to give a pure
  // rotation.
  c.axis = j.axis.normalized();
  c.origin_rotation = rpy_quaternion(j.origin_rpy);
  c.origin_translation = j.origin_xyz;
  return c;
}

// T := T * origin * motion, one joint of the chain.
void advance(ChainPose& t, const ChainJoint& j, double q) {
  // Most origins are a pure translation or nothing at all (the joints at the knuckles); skipping
  // the identity parts changes no result and halves the work of a chain.
  if (!j.origin_translation.isZero(0.0)) t.translation += t.rotation * j.origin_translation;
  // A unit quaternion with a zero vector part is the identity. The translation above must be
  // applied first, since the origin offset is given in the parent's axes.
  if (!j.origin_rotation.vec().isZero(0.0)) t.rotation = t.rotation * j.origin_rotation;
  if (j.kind == ChainJoint::Kind::Rotational) {
    // A quaternion carries half the joint angle: a turn of 90 degrees uses the cosine and sine of
    // 45.
    const double s = std::sin(q / 2.0);
    t.rotation = t.rotation * Quat(std::cos(q / 2.0), j.axis.x() * s, j.axis.y() * s, j.axis.z() * s);
  } else if (j.kind == ChainJoint::Kind::Linear) {
    t.translation += t.rotation * (q * j.axis);
  }
}

ChainPose compose(const ChainPose& a, const ChainPose& b) {
  return {a.rotation * b.rotation, a.rotation * b.translation + a.translation};
}

ChainPose inverse(const ChainPose& p) {
  // The conjugate is the inverse only for a unit quaternion, so callers must normalize first.
  const Quat r = p.rotation.conjugate();
  return {r, -(r * p.translation)};
}

std::unexpected<Error> missing(std::string_view what, std::string_view name) {
  return std::unexpected(Error("URDF missing " + std::string(what) + " '" + std::string(name) + "'"));
}

}  // namespace

std::expected<UrdfHandChains, Error> load_hand_chains(const std::filesystem::path& path) {
  auto tree = read_urdf_file(path);
  if (!tree) return std::unexpected(Error("Failed to load URDF " + path.string() + ": " + tree.error().chain()));

  UrdfHandChains hand;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerJoints& names = kFingerJoints[f];
    const UrdfJoint* coil = tree->joint(names.coil);
    if (coil == nullptr) return missing("joint", names.coil);

    std::vector<const UrdfJoint*> path_up;
    // Climbs from the coil joint to the joint above its parent link until none is left, so the
    // list runs from coil to root. The loop below reads it backwards.
    for (const UrdfJoint* j = coil; j != nullptr; j = tree->parent_joint(j->parent)) path_up.push_back(j);

    FingerChain& chain = hand.fingers[f];
    std::optional<std::size_t> tip;
    std::array<std::optional<std::size_t>, 4> landmarks;
    for (auto it = path_up.rbegin(); it != path_up.rend(); ++it) {
      const std::size_t k = chain.joints.size();
      chain.joints.push_back(chain_joint(**it));
      if (chain.joints.back().kind != ChainJoint::Kind::Fixed) ++chain.dof;
      // The tip and the landmarks are found only if they lie on the path from root to coil; a
      // joint on a side branch is reported as missing.
      if ((*it)->name == names.tip) tip = k;
      for (std::size_t l = 0; l < 4; ++l) {
        if ((*it)->name == names.landmarks[l]) landmarks[l] = k;
      }
    }
    // Must precede the chain_fk call below, which writes into arrays of kMaxChainDof entries.
    if (chain.dof > kMaxChainDof) {
      return std::unexpected(Error("finger chain has " + std::to_string(chain.dof) + " DOF, maximum supported is " +
                                   std::to_string(kMaxChainDof)));
    }
    if (chain.joints.empty() || !tip) return missing("joint", names.tip);
    chain.tip_index = *tip;
    for (std::size_t l = 0; l < 4; ++l) {
      if (!landmarks[l]) return missing("landmark joint", names.landmarks[l]);
      chain.landmark_indexes[l] = *landmarks[l];
    }
    // chain_fk writes these by index and does not resize them. Running it once at zero leaves the
    // chain with a consistent state from the start.
    chain.joint_positions.assign(chain.joints.size(), Vec3::Zero());
    const std::array<double, kMaxChainDof> zero{};
    chain_fk(chain, zero);
  }

  const UrdfJoint* wrist = tree->joint("emf_tx_to_wrist");
  if (wrist == nullptr) return missing("joint", "emf_tx_to_wrist");
  // Its world transform with every joint at zero: the fixed origins from the root down to it.
  std::vector<const UrdfJoint*> path_up;
  for (const UrdfJoint* j = wrist; j != nullptr; j = tree->parent_joint(j->parent)) path_up.push_back(j);
  ChainPose world;
  for (auto it = path_up.rbegin(); it != path_up.rend(); ++it) advance(world, chain_joint(**it), 0.0);
  // Removes the rounding of the chained products, so that the conjugate taken in inverse is a true
  // inverse.
  world.rotation.normalize();
  hand.wrist = world;
  hand.wrist_inverse = inverse(world);
  return hand;
}

void chain_fk(FingerChain& chain, std::span<const double> q) {
  // Extra values are ignored; q is ordered from root to coil and skips fixed joints.
  GAUGE_EXPECT(q.size() >= chain.dof, "chain_fk needs a value for every movable joint");
  ChainPose t;
  std::size_t j = 0;
  for (std::size_t k = 0; k < chain.joints.size(); ++k) {
    const ChainJoint& joint = chain.joints[k];
    const bool movable = joint.kind != ChainJoint::Kind::Fixed;
    advance(t, joint, movable ? q[j] : 0.0);
    chain.joint_positions[k] = t.translation;
    if (movable) {
      // Recorded after the joint's own motion. A rotation leaves both its axis and the point it
      // turns about where they were, so the values hold for the Jacobian.
      chain.movable_positions[j] = t.translation;
      chain.movable_axes[j] = t.rotation * joint.axis;
      chain.movable_is_linear[j] = joint.kind == ChainJoint::Kind::Linear;
      ++j;
    }
  }
  // Clears the unused slots, so that they hold no leftovers.
  for (std::size_t m = j; m < kMaxChainDof; ++m) {
    chain.movable_positions[m].setZero();
    chain.movable_axes[m].setZero();
    chain.movable_is_linear[m] = false;
  }
  // The chain ends at the coil joint, so this is the coil's pose, not the tip's.
  chain.end_pose = t;
}

std::array<ChainPose, 4> landmark_poses(const UrdfHandChains& hand, std::size_t finger, std::span<const double> q) {
  GAUGE_EXPECT(finger < kFingerCount, "finger index out of range");
  const FingerChain& chain = hand.fingers[finger];
  GAUGE_EXPECT(q.size() >= chain.dof, "landmark_poses needs a value for every movable joint");
  std::array<ChainPose, 4> out;
  ChainPose t;
  std::size_t j = 0;
  for (std::size_t k = 0; k < chain.joints.size(); ++k) {
    const ChainJoint& joint = chain.joints[k];
    const bool movable = joint.kind != ChainJoint::Kind::Fixed;
    advance(t, joint, movable ? q[j++] : 0.0);
    for (std::size_t l = 0; l < 4; ++l) {
      // The chain runs in the root frame; the inverse wrist transform brings each landmark into
      // the wrist frame, where the wrist itself is taken with all joints at zero.
      if (chain.landmark_indexes[l] == k) out[l] = compose(hand.wrist_inverse, t);
    }
  }
  return out;
}

// Rows 0 to 2 are linear and rows 3 to 5 angular velocity, both in root axes.
RootJacobian chain_jacobian(const UrdfHandChains& hand, std::size_t finger) {
  GAUGE_EXPECT(finger < kFingerCount, "finger index out of range");
  const FingerChain& chain = hand.fingers[finger];
  RootJacobian jac = RootJacobian::Zero();
  const Vec3& pe = chain.end_pose.translation;
  for (std::size_t j = 0; j < chain.dof; ++j) {
    const Vec3& a = chain.movable_axes[j];
    const auto col = static_cast<Eigen::Index>(j);
    // A sliding joint moves the end along its axis and does not turn it, so its angular rows stay
    // zero. Columns past dof stay zero too.
    if (chain.movable_is_linear[j]) {
      jac.block<3, 1>(0, col) = a;
    } else {
      jac.block<3, 1>(0, col) = a.cross(pe - chain.movable_positions[j]);
      jac.block<3, 1>(3, col) = a;
    }
  }
  return jac;
}

std::vector<double> flat_theta_21(std::span<const double> thumb, std::span<const double> finger) {
  std::vector<double> out(thumb.begin(), thumb.end());
  // Repeats the same finger angles for all four fingers: 5 + 4 * 4 = 21. The lengths are not
  // checked, so other sizes give another total.
  for (int i = 0; i < 4; ++i) out.insert(out.end(), finger.begin(), finger.end());
  return out;
}

}  // namespace zarn::gauge
