#pragma once
// Deforms a hand mesh so that its bones follow the 21 joint positions of a hand skeleton: each mapped bone moves
// to its joint, each bone with an aim child turns (by the shortest swing from its rest direction) to point at
// where that child went, a fingertip takes its distal phalanx's rotation, and the vertices follow by linear
// blend skinning. Every work array is allocated once, so a frame allocates nothing.

#include <span>
#include <vector>

#include "algorithms/mesh_data.hpp"
#include "algorithms/mesh_skinning/retarget.hpp"

namespace zarn::sdk::algorithms::mesh_skinning {

inline constexpr std::string_view kSkinnerTarget = "zarn_sdk::algorithms::mesh_skinning::skinner";

class MeshSkinner {
 public:
  // The built-in mesh of the side.
  explicit MeshSkinner(Handedness side);
  // That mesh, which must outlive the skinner. A bone name given twice, or no bone named "wrist", is a fatal
  // internal error; a singular mesh bind matrix is warned about and taken as the identity.
  MeshSkinner(Handedness side, const HandMesh& mesh);

  // The skinned vertices in skeleton coordinates, valid until the next call.
  std::span<const Vec3f> skin(std::span<const Vec3f, kSkeletonJoints> joints);

  // Each bone's rotation in the last skin().
  std::span<const Quatf> rotations() const { return rotation_; }
  Handedness side() const { return side_; }

 private:
  Handedness side_;
  const HandMesh* mesh_;
  std::array<int, kSkeletonJoints> joint_bone_{};
  std::vector<int> aim_child_, copy_from_;
  int wrist_ = -1;
  std::vector<Vec3f> rest_position_;
  std::vector<Quatf> rest_rotation_;
  Mat4f inverse_mesh_bind_{};
  std::vector<Vec3f> target_;
  std::vector<Quatf> rotation_;
  std::vector<Mat4f> world_, skinning_;
  std::vector<Mat4f> skinned_matrix_;  // skinning, then back to skeleton coordinates
  std::vector<Vec3f> skinned_;
};

}  // namespace zarn::sdk::algorithms::mesh_skinning
