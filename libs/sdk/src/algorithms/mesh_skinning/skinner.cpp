/*
 * Resolves the joint and bone name tables to bone indices once, in the constructor, and then poses
 * the mesh from those indices. A skin() call starts from the rest pose, moves the mapped bones to
 * their joints, turns the aimed bones and builds the matrices that blend the vertices. The targets
 * must be complete before the rotation loop, because a bone's aim child may have a higher index.
 * The work arrays are members that the next call overwrites, so one skinner cannot serve two calls
 * at once.
 */
#include "algorithms/mesh_skinning/skinner.hpp"

#include <Eigen/Dense>
#include <map>

#include <fmt/format.h>

#include "algorithms/mesh_skinning/lbs.hpp"
#include "algorithms/mesh_skinning/math_utils.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::algorithms::mesh_skinning {
namespace {

constexpr Mat4f kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr float kShortest = 1e-6f;  // a direction shorter than this cannot be normalised
// Cosine of about 172°: beyond it the axis of the shortest swing is poorly defined, so the bone
// keeps its rest rotation.
constexpr float kNearlyOpposite = -0.99f;

bool normalise(Vec3f& v) {
  const float n = length(v);
  // The negated comparison refuses a not-a-number length too; v is then left unchanged.
  if (!(n >= kShortest)) return false;
  for (float& c : v) c /= n;
  return true;
}

}  // namespace

MeshSkinner::MeshSkinner(Handedness side) : MeshSkinner(side, hand_mesh(side)) {}

MeshSkinner::MeshSkinner(Handedness side, const HandMesh& mesh) : side_(side), mesh_(&mesh) {
  const std::size_t bones = mesh.bone_names.size();
  std::map<std::string_view, int> index;
  for (std::size_t i = 0; i < bones; ++i) {
    auto [it, fresh] = index.emplace(mesh.bone_names[i], static_cast<int>(i));
    if (!fresh) {
      fatal_internal_error(fmt::format("duplicate bone name {} at indices {} and {}", mesh.bone_names[i],
                                       it->second, i));
    }
  }
  const auto find = [&](std::string_view name) {
    auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
  };
  // -1 marks a joint that places no bone, because the table is empty there or this mesh lacks the
  // name; skin() passes over it.
  for (std::size_t j = 0; j < kSkeletonJoints; ++j) joint_bone_[j] = kJointBones[j].empty() ? -1 : find(kJointBones[j]);
  aim_child_.assign(bones, -1);
  copy_from_.assign(bones, -1);
  for (auto [bone, child] : kAimChildren) {
    const int b = find(bone), c = find(child);
    // A pair counts when the mesh has both bones; otherwise the entry stays -1 and the bone is not
    // aimed.
    if (b >= 0 && c >= 0) aim_child_[b] = c;
  }
  for (auto [bone, from] : kCopyRotations) {
    const int b = find(bone), f = find(from);
    if (b >= 0 && f >= 0) copy_from_[b] = f;
  }

  // The built-in bones have no parents, so the bind pose is already global.
  rest_position_ = mesh.bind_translations;
  rest_rotation_ = mesh.bind_rotations;

  const Eigen::Map<const Eigen::Matrix4f> bind(mesh.mesh_bind_matrix.data());
  if (bind.determinant() == 0.0f) {
    rt::log::warn(kSkinnerTarget, "mesh_bind_matrix is singular, using identity inverse");
    inverse_mesh_bind_ = kIdentity;
  } else {
    Eigen::Map<Eigen::Matrix4f>(inverse_mesh_bind_.data()) = bind.inverse();
  }

  wrist_ = find("wrist");
  if (wrist_ < 0) fatal_internal_error("wrist bone not found");

  target_.resize(bones);
  rotation_.resize(bones);
  world_.resize(bones);
  skinning_.resize(bones);
  skinned_matrix_.resize(bones);
  skinned_.resize(mesh.positions.size());
}

std::span<const Vec3f> MeshSkinner::skin(std::span<const Vec3f, kSkeletonJoints> joints) {
  const std::size_t bones = target_.size();
  // Bones that no joint places must start from rest again, not from the previous frame.
  for (std::size_t i = 0; i < bones; ++i) {
    target_[i] = rest_position_[i];
    rotation_[i] = rest_rotation_[i];
  }
  for (std::size_t j = 0; j < kSkeletonJoints; ++j) {
    if (joint_bone_[j] >= 0) target_[joint_bone_[j]] = skeleton_to_mesh(side_, joints[j]);
  }

  for (std::size_t i = 0; i < bones; ++i) {
    const int c = aim_child_[i];
    if (static_cast<int>(i) == wrist_) continue;  // keeps its rest rotation
    if (c < 0) {
      // Bones are visited in index order, so a source with a lower index has already received its
      // new rotation here.
      if (copy_from_[i] >= 0) rotation_[i] = rotation_[copy_from_[i]];
      continue;
    }
    Vec3f d0 = sub(rest_position_[c], rest_position_[i]);
    Vec3f d1 = sub(target_[c], target_[i]);
    if (!normalise(d0) || !normalise(d1) || dot(d0, d1) < kNearlyOpposite) continue;
    // The swing is applied on top of the rest rotation, so the bone's rest twist is carried along.
    rotation_[i] = quat_mul(swing_between(d0, d1), rest_rotation_[i]);
  }

  // The change back to skeleton coordinates is linear, so it goes into the skinning matrices rather than into a
  // second pass over the vertices.
  const Mat4f to_skeleton = mesh_to_skeleton_matrix(side_);
  for (std::size_t i = 0; i < bones; ++i) {
    world_[i] = rigid_matrix(rotation_[i], target_[i]);
    skinning_[i] = mat_mul(mat_mul(inverse_mesh_bind_, world_[i]), mesh_->inverse_bind_matrices[i]);
    skinned_matrix_[i] = mat_mul(to_skeleton, skinning_[i]);
  }
  linear_blend_skin(mesh_->positions, mesh_->joints, mesh_->weights, skinned_matrix_, skinned_);
  return skinned_;
}

}  // namespace zarn::sdk::algorithms::mesh_skinning
