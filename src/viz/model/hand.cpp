// The part of the hand model the hand viewer reads: names, the tip sensor frames' poses and the static and
// moving joint lists. Parsing, joint frames and forward kinematics come with the model's loader.
#include "viz/model/hand.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace zarn::cli::viz {
namespace {

using gauge::UrdfJoint;

std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

bool actuated(const UrdfJoint& j) {
  return j.type == UrdfJoint::Type::Revolute || j.type == UrdfJoint::Type::Continuous;
}

}  // namespace

std::expected<Eigen::Vector3f, Error> check_joint_axis(const UrdfJoint& joint) {
  const Eigen::Vector3f axis = joint.axis.cast<float>();
  if (!axis.allFinite() || !(axis.squaredNorm() > std::numeric_limits<float>::epsilon())) {
    return fail("embedded hand joint " + joint.name + " has an invalid axis");
  }
  return axis.normalized();
}

std::expected<Transform, Error> joint_local_transform(const HandVizModel& model, const UrdfJoint& joint) {
  if (auto ok = check_joint_type(joint); !ok) return std::unexpected(std::move(ok).error());
  const Transform origin = origin_to_transform(joint.origin_xyz, joint.origin_rpy);
  if (joint.type == UrdfJoint::Type::Fixed) return origin;
  const auto at = model.joint_index.find(joint.name);
  if (at == model.joint_index.end()) return fail("embedded hand joint " + joint.name + " is not in the joint table");
  auto axis = check_joint_axis(joint);
  if (!axis) return std::unexpected(std::move(axis).error());
  const float half = model.positions[at->second] / 2;
  const Eigen::Vector3f v = *axis * std::sin(half);
  Transform rotation = Transform::Identity();
  rotation.topLeftCorner<3, 3>() = Eigen::Quaternionf(std::cos(half), v.x(), v.y(), v.z()).toRotationMatrix();
  return origin * rotation;
}

std::expected<std::vector<NamedTransform>, Error> moving_joint_list(const HandVizModel& model) {
  std::vector<NamedTransform> out;
  for (const UrdfJoint& j : model.joints) {
    if (!model.joint_index.contains(j.name)) continue;
    auto local = joint_local_transform(model, j);
    if (!local) return std::unexpected(std::move(local).error());
    out.push_back({j.parent, j.child, *local});
  }
  return out;
}

namespace {

std::expected<std::map<std::string, Transform, std::less<>>, Error> link_poses(const HandVizModel& model,
                                                                             const std::array<float, hand_joint_count>& positions) {
  HandVizModel at = model;
  at.positions = positions;
  std::map<std::string, Transform, std::less<>> poses{{model.root_link, Transform::Identity()}};
  std::vector<const UrdfJoint*> pending;
  for (const UrdfJoint& j : model.joints) pending.push_back(&j);
  for (bool progress = true; !pending.empty() && progress;) {
    progress = false;
    std::vector<const UrdfJoint*> left;
    for (const UrdfJoint* j : pending) {
      const auto parent = poses.find(j->parent);
      if (parent == poses.end()) {
        left.push_back(j);
        continue;
      }
      auto local = joint_local_transform(at, *j);
      if (!local) return std::unexpected(std::move(local).error());
      poses.insert_or_assign(j->child, Transform(parent->second * *local));
      progress = true;
    }
    pending = std::move(left);
  }
  if (!pending.empty()) return fail("failed to resolve hand URDF joints: " + pending.front()->name);
  return poses;
}

}  // namespace

std::expected<AppliedJointFrame, Error> apply_joint_positions(HandVizModel& model, const core::schemas::JointStateFrame& frame) {
  if (frame.num_joints != frame.joints.size()) {
    return fail("joint frame declares " + std::to_string(frame.num_joints) + " entries but carries " + std::to_string(frame.joints.size()));
  }
  std::array<float, hand_joint_count> positions = model.positions;
  std::set<std::uint8_t> seen;
  for (const core::schemas::JointStateEntry& e : frame.joints) {
    const unsigned nid = e.nid;
    if (nid < 1 || nid > 25 || (nid - 1) % 5 == 4) return fail("joint frame contains invalid joint nid " + std::to_string(nid));
    if (!seen.insert(e.nid).second) return fail("joint frame repeats nid " + std::to_string(nid));
    if (!std::isfinite(e.position)) return fail("joint nid " + std::to_string(nid) + " has non-finite position");
    positions[4 * ((nid - 1) / 5) + (nid - 1) % 5] = e.position;
  }
  auto poses = link_poses(model, positions);
  if (!poses) return std::unexpected(std::move(poses).error());
  model.positions = positions;
  model.link_poses = std::move(*poses);
  return AppliedJointFrame{.timestamp_us = frame.header.timestamp_us, .missing = hand_joint_count - seen.size()};
}

std::string_view side_prefix(HandSide side) { return side == HandSide::Left ? "l" : "r"; }

std::string hand_joint_name(HandSide side, std::size_t index) {
  return std::string(side_prefix(side)) + std::string(HAND_JOINT_TABLE.at(index));
}

std::string tip_sensor_frame_name(HandSide side, std::size_t finger) {
  static constexpr std::array<std::string_view, finger_count> suffixes = {
      "_thumb_tip_sensor_frame", "_index_finger_tip_sensor_frame", "_middle_finger_tip_sensor_frame",
      "_ring_finger_tip_sensor_frame", "_pinky_tip_sensor_frame"};
  return std::string(side_prefix(side)) + std::string(suffixes.at(finger));
}

std::expected<void, Error> check_joint_type(const UrdfJoint& joint) {
  if (actuated(joint) || joint.type == UrdfJoint::Type::Fixed) return {};
  return fail("embedded hand joint " + joint.name + " uses an unsupported type");
}

std::expected<Transform, Error> tip_sensor_transform(const HandVizModel& model, std::size_t finger) {
  const std::string_view name = finger < finger_count ? FINGER_NAMES[finger] : "unknown";
  const auto it = finger < finger_count ? model.link_poses.find(tip_sensor_frame_name(model.side, finger))
                                        : model.link_poses.end();
  if (it == model.link_poses.end()) return fail("hand model is missing " + std::string(name) + " tip sensor transform");
  return it->second;
}

std::expected<std::vector<NamedTransform>, Error> static_joint_list(const HandVizModel& model) {
  std::vector<NamedTransform> out;
  for (const UrdfJoint& j : model.joints) {
    if (auto ok = check_joint_type(j); !ok) return std::unexpected(std::move(ok).error());
    out.push_back({j.parent, j.child, origin_to_transform(j.origin_xyz, j.origin_rpy)});
  }
  return out;
}

}  // namespace zarn::cli::viz
