/*
 * Turns a fetched hand URDF into a model with a pose for each link, then keeps those poses in step
 * with incoming joint frames. parse_hand_model validates meshes, joints and visuals and solves the
 * poses at zero angles; apply_joint_positions solves them again from new angles. Both go through
 * link_poses, which chains local_transform from the root outwards into a fresh map, so a failed
 * solve leaves the stored poses alone. The remaining queries read the positions and poses last
 * stored.
 */
#include "viz/model/hand.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <Eigen/Geometry>

#include "viz/model/stl.hpp"

namespace zarn::cli::viz {
namespace {

using gauge::UrdfJoint;
using gauge::UrdfVisual;
using LinkPoses = std::map<std::string, Transform, std::less<>>;

bool actuated(const UrdfJoint& j) {
  return j.type == UrdfJoint::Type::Revolute || j.type == UrdfJoint::Type::Continuous;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::expected<Transform, Error> local_transform(const UrdfJoint& joint,
                                                const std::map<std::string, std::size_t, std::less<>>& index,
                                                const std::array<float, hand_joint_count>& positions) {
  if (auto ok = check_joint_type(joint); !ok) return std::unexpected(std::move(ok).error());
  const Transform origin = origin_to_transform(joint.origin_xyz, joint.origin_rpy);
  // Fixed joints return before the table and axis checks, so they need neither a table entry nor a
  // usable axis.
  if (joint.type == UrdfJoint::Type::Fixed) return origin;
  const auto at = index.find(joint.name);
  if (at == index.end()) return fail("embedded hand joint " + joint.name + " is not in the joint table");
  auto axis = check_joint_axis(joint);
  if (!axis) return std::unexpected(std::move(axis).error());
  // A rotation quaternion is built from half the angle: a quarter turn about z, 1.571 rad, gives
  // half 0.785, w 0.707 and z 0.707. This needs a unit axis, which check_joint_axis provides.
  const float half = positions[at->second] / 2;
  const Eigen::Vector3f v = *axis * std::sin(half);
  Transform rotation = Transform::Identity();
  rotation.topLeftCorner<3, 3>() = Eigen::Quaternionf(std::cos(half), v.x(), v.y(), v.z()).toRotationMatrix();
  // The rotation stands on the right, so it acts in the joint's own frame and the origin then
  // places the result in the parent's. Swapped, the joint's offset would itself swing with the
  // angle.
  return origin * rotation;
}

// Joints may come in any order. Each pass places those whose parent link already has a pose and
// carries the rest over; a pose found in a pass also serves later joints of that pass. With root A
// and joints listed as C-D, B-C, A-B, three passes are needed; listed parent first, one is enough.
std::expected<LinkPoses, Error> link_poses(const HandVizModel& model,
                                           const std::array<float, hand_joint_count>& positions) {
  LinkPoses poses{{model.root_link, Transform::Identity()}};
  std::vector<const UrdfJoint*> pending;
  for (const UrdfJoint& j : model.joints) pending.push_back(&j);
  // A pass that places nothing ends the loop: what is left hangs on a cycle or on a link the root
  // does not reach, and would otherwise be retried forever.
  for (bool progress = true; !pending.empty() && progress;) {
    progress = false;
    std::vector<const UrdfJoint*> left;
    for (const UrdfJoint* j : pending) {
      const auto parent = poses.find(j->parent);
      if (parent == poses.end()) {
        left.push_back(j);
        continue;
      }
      auto local = local_transform(*j, model.joint_index, positions);
      if (!local) return std::unexpected(std::move(local).error());
      const Transform pose = parent->second * *local;
      poses.insert_or_assign(j->child, pose);
      progress = true;
    }
    pending = std::move(left);
  }
  if (!pending.empty()) {
    std::vector<std::string> names;
    for (const UrdfJoint* j : pending) names.push_back(j->name);
    return fail("failed to resolve hand URDF joints: " + join_names(names));
  }
  return poses;
}

std::expected<std::vector<HandModelVisual>, Error> read_visuals(const gauge::UrdfTree& urdf,
                                                                const FetchedModelAssets& assets) {
  std::vector<HandModelVisual> out;
  for (const UrdfVisual& v : urdf.visuals) {
    if (v.geometry != UrdfVisual::Geometry::Mesh) {
      return fail("embedded hand link " + v.link + " uses unsupported non-mesh geometry");
    }
    const Eigen::Vector3f scale = v.mesh_scale.value_or(gauge::Vec3::Ones()).cast<float>();
    char path[40];
    // Numbered by position in the output, so the third visual becomes visual_02. Other geometry
    // fails instead of being skipped, so the number is also the visual's place in the URDF.
    std::snprintf(path, sizeof path, "viz/hand/model/visual_%02zu", out.size());
    auto mesh_path = resolve_mesh_reference(assets, v.mesh_filename);
    if (!mesh_path) return std::unexpected(std::move(mesh_path).error());
    const auto bytes = assets.meshes.find(*mesh_path);
    if (bytes == assets.meshes.end() || bytes->second == nullptr) {
      return fail("resolved URDF references missing mesh " + *mesh_path);
    }
    Transform scaling = Transform::Identity();
    // The fourth diagonal entry stays 1, as a homogeneous transform needs. With the scaling on the
    // right, the mesh is scaled before the origin applies, so the origin's offset keeps its
    // length.
    scaling.diagonal().head<3>() = scale;
    out.push_back({.local_transform = origin_to_transform(v.origin_xyz, v.origin_rpy) * scaling,
                   .mesh = bytes->second,
                   .entity_path = path,
                   .link = v.link});
  }
  if (out.empty()) return fail("embedded hand URDF contains no visual meshes");
  return out;
}

}  // namespace

std::string_view side_prefix(HandSide side) { return side == HandSide::Left ? "l" : "r"; }

// Right and 6 give "r_index_finger_pip". An index of 20 or more makes at() throw
// std::out_of_range.
std::string hand_joint_name(HandSide side, std::size_t index) {
  return std::string(side_prefix(side)) + std::string(HAND_JOINT_TABLE.at(index));
}

std::string tip_sensor_frame_name(HandSide side, std::size_t finger) {
  // Thumb and pinky lack the "_finger" part that the other three have, so one pattern over
  // FINGER_NAMES would not produce these names.
  static constexpr std::array<std::string_view, finger_count> suffixes = {
      "_thumb_tip_sensor_frame", "_index_finger_tip_sensor_frame", "_middle_finger_tip_sensor_frame",
      "_ring_finger_tip_sensor_frame", "_pinky_tip_sensor_frame"};
  return std::string(side_prefix(side)) + std::string(suffixes.at(finger));
}

std::expected<HandVizModel, Error> parse_hand_model(const FetchedModelAssets& assets, HandSide side,
                                                    const VizConfig& config) {
  // Includes meshes that no visual draws. A null buffer goes in as an empty span instead of being
  // dereferenced.
  for (const auto& [path, bytes] : assets.meshes) {
    const std::span<const std::uint8_t> data = bytes ? std::span(*bytes) : std::span<const std::uint8_t>();
    if (auto ok = check_stl_mesh(path, data); !ok) return std::unexpected(std::move(ok).error());
  }
  auto urdf = with_context(read_model_urdf(assets.urdf), "failed to parse hand URDF");
  if (!urdf) return std::unexpected(std::move(urdf).error());

  HandVizModel model;
  model.side = side;
  std::set<std::string> table;
  for (std::size_t i = 0; i < hand_joint_count; ++i) {
    table.insert(hand_joint_name(side, i));
    model.joint_index.emplace(hand_joint_name(side, i), i);
  }
  if (table.size() != hand_joint_count) return fail("hand model joint table contains duplicates");

  // Keys and pointers borrow from urdf->joints, so that vector must not change while the map is in
  // use. emplace keeps the first of two joints with the same name.
  std::map<std::string_view, const UrdfJoint*> by_name;
  for (const UrdfJoint& j : urdf->joints) by_name.emplace(j.name, &j);
  for (std::size_t i = 0; i < hand_joint_count; ++i) {
    const std::string name = hand_joint_name(side, i);
    const auto it = by_name.find(name);
    if (it == by_name.end()) return fail("embedded hand URDF is missing joint " + name);
    if (!actuated(*it->second)) return fail("embedded hand joint " + name + " is not revolute");
  }
  // The converse of the loop above: the table's joints must exist, and no other joint may be
  // actuated. That lets local_transform find an index for each joint that turns.
  std::vector<std::string> unmapped;
  for (const UrdfJoint& j : urdf->joints) {
    if (actuated(j) && !table.contains(j.name)) unmapped.push_back(j.name);
  }
  if (!unmapped.empty()) return fail("embedded hand URDF has unmapped actuated joints: " + join_names(unmapped));
  if (urdf->root.empty()) return fail("embedded hand URDF has no root link");

  auto visuals = read_visuals(*urdf, assets);
  if (!visuals) return std::unexpected(std::move(visuals).error());
  model.joints = std::move(urdf->joints);
  model.root_link = std::move(urdf->root);
  model.visuals = std::move(*visuals);
  // Needs joints, joint_index and root_link in place. The positions are still all zero, so this
  // solves the hand at zero angles; the tip frame check below looks in the resulting map.
  if (auto ok = compute_link_poses(model); !ok) return std::unexpected(std::move(ok).error());

  for (std::size_t f = 0; f < finger_count; ++f) {
    if (!model.link_poses.contains(tip_sensor_frame_name(side, f))) {
      return fail("embedded hand URDF is missing " + std::string(FINGER_NAMES[f]) + " tip sensor frame");
    }
  }
  // Saturates at the largest value instead of wrapping round to a small sum that could pass. The
  // count is per visual, so a buffer drawn twice counts twice.
  std::uint64_t bytes = 0;
  for (const HandModelVisual& v : model.visuals) {
    const std::uint64_t size = v.mesh->size();
    bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                     : bytes + size;
  }
  if (bytes >= model_asset_budget(config)) {
    return fail("hand model visual assets need " + std::to_string(bytes) +
                " bytes, exceeding the visualization history budget");
  }
  return model;
}

std::expected<void, Error> check_joint_type(const UrdfJoint& joint) {
  if (actuated(joint) || joint.type == UrdfJoint::Type::Fixed) return {};
  return fail("embedded hand joint " + joint.name + " uses an unsupported type");
}

std::expected<Eigen::Vector3f, Error> check_joint_axis(const UrdfJoint& joint) {
  const Eigen::Vector3f axis = joint.axis.cast<float>();
  // The squared length is compared with about 1.19e-7, so the shortest accepted axis is near
  // 0.00035: a length of 0.0003 is refused, 0.001 passes. Testing after the cast also catches a
  // double too large for a float.
  if (!axis.allFinite() || !(axis.squaredNorm() > std::numeric_limits<float>::epsilon())) {
    return fail("embedded hand joint " + joint.name + " has an invalid axis");
  }
  return axis.normalized();
}

std::expected<Transform, Error> joint_local_transform(const HandVizModel& model, const UrdfJoint& joint) {
  return local_transform(joint, model.joint_index, model.positions);
}

std::expected<void, Error> compute_link_poses(HandVizModel& model) {
  auto poses = link_poses(model, model.positions);
  if (!poses) return std::unexpected(std::move(poses).error());
  model.link_poses = std::move(*poses);
  return {};
}

std::expected<AppliedJointFrame, Error> apply_joint_positions(HandVizModel& model,
                                                              const core::schemas::JointStateFrame& frame) {
  if (frame.num_joints != frame.joints.size()) {
    return fail("joint frame declares " + std::to_string(frame.num_joints) + " entries but carries " +
                std::to_string(frame.joints.size()));
  }
  // Works on a copy of the current angles, so joints the frame leaves out keep their last position
  // and an early return changes nothing.
  std::array<float, hand_joint_count> positions = model.positions;
  std::set<std::uint8_t> seen;
  for (const core::schemas::JointStateEntry& e : frame.joints) {
    const unsigned nid = e.nid;
    // Nids run in blocks of five per finger, and the fifth of each block (5, 10, 15, 20, 25) is
    // not a table joint. Dropping it packs the rest four to a finger: nid 8 has block 7 / 5 = 1
    // and slot 7 % 5 = 2, so it lands at 4 * 1 + 2 = 6, the index finger's pip.
    if (nid < 1 || nid > 25 || (nid - 1) % 5 == 4) return fail("joint frame contains invalid joint nid " + std::to_string(nid));
    if (!seen.insert(e.nid).second) return fail("joint frame repeats nid " + std::to_string(nid));
    if (!std::isfinite(e.position)) return fail("joint nid " + std::to_string(nid) + " has non-finite position");
    positions[4 * ((nid - 1) / 5) + (nid - 1) % 5] = e.position;
  }
  auto poses = link_poses(model, positions);
  if (!poses) return std::unexpected(std::move(poses).error());
  // Stored together and only after the solve has succeeded, so the angles and the poses stay a
  // matching pair.
  model.positions = positions;
  model.link_poses = std::move(*poses);
  // Only 20 nids pass the checks above, so the subtraction cannot wrap; a frame with no entries is
  // accepted and reports 20 missing.
  return AppliedJointFrame{.timestamp_us = frame.header.timestamp_us, .missing = hand_joint_count - seen.size()};
}

std::expected<Transform, Error> tip_sensor_transform(const HandVizModel& model, std::size_t finger) {
  const std::string_view name = finger < finger_count ? FINGER_NAMES[finger] : "unknown";
  // The range test comes first because tip_sensor_frame_name throws for a finger of 5 or more;
  // here such an index becomes an ordinary error naming "unknown".
  const auto it = finger < finger_count ? model.link_poses.find(tip_sensor_frame_name(model.side, finger))
                                        : model.link_poses.end();
  if (it == model.link_poses.end()) return fail("hand model is missing " + std::string(name) + " tip sensor transform");
  return it->second;
}

std::expected<std::vector<NamedTransform>, Error> static_joint_list(const HandVizModel& model) {
  std::vector<NamedTransform> out;
  for (const UrdfJoint& j : model.joints) {
    if (auto ok = check_joint_type(j); !ok) return std::unexpected(std::move(ok).error());
    // Origin only: an actuated joint is listed as it stands at angle zero, whatever its current
    // position.
    out.push_back({j.parent, j.child, origin_to_transform(j.origin_xyz, j.origin_rpy)});
  }
  return out;
}

std::expected<std::vector<NamedTransform>, Error> moving_joint_list(const HandVizModel& model) {
  std::vector<NamedTransform> out;
  for (const UrdfJoint& j : model.joints) {
    // Fixed joints have no table entry and drop out here. The others get the same local transform
    // that link_poses chains, so at angle zero an entry equals the one in static_joint_list.
    if (!model.joint_index.contains(j.name)) continue;
    auto local = joint_local_transform(model, j);
    if (!local) return std::unexpected(std::move(local).error());
    out.push_back({j.parent, j.child, *local});
  }
  return out;
}

}  // namespace zarn::cli::viz
