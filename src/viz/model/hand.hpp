#pragma once
// The ZH2 hand as the viewer draws it: its URDF joints, the 20 actuated joints of the joint table, the mesh
// visuals of its links, and the pose of every link at the current joint positions (forward kinematics).
//
//   auto model = parse_hand_model(assets, HandSide::Right, config);
//   apply_joint_positions(*model, frame);             // every joint frame
//   tip_sensor_transform(*model, 1);                  // the index fingertip in the root frame

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "viz/config.hpp"
#include "viz/model/assets.hpp"
#include "viz/model/transform.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"

namespace zarn::cli::viz {

enum class HandSide : std::uint8_t { Left, Right };

inline constexpr std::size_t hand_joint_count = 20;
inline constexpr std::size_t finger_count = 5;

// The joint names after the side prefix ("l" or "r"), in table order; finger f owns indices 4f to 4f + 3.
inline constexpr std::array<std::string_view, hand_joint_count> HAND_JOINT_TABLE = {
    "_thumb_cmc_flex",        "_thumb_cmc_abd",         "_thumb_mcp",           "_thumb_ip",
    "_index_finger_mcp_flex", "_index_finger_mcp_abd",  "_index_finger_pip",    "_index_finger_dip",
    "_middle_finger_mcp_flex", "_middle_finger_mcp_abd", "_middle_finger_pip",  "_middle_finger_dip",
    "_ring_finger_mcp_flex",  "_ring_finger_mcp_abd",   "_ring_finger_pip",     "_ring_finger_dip",
    "_pinky_mcp_flex",        "_pinky_mcp_abd",         "_pinky_pip",           "_pinky_dip",
};

inline constexpr std::array<std::string_view, finger_count> FINGER_NAMES = {"thumb", "index", "middle", "ring",
                                                                             "pinky"};

std::string_view side_prefix(HandSide side);
std::string hand_joint_name(HandSide side, std::size_t index);
// The link of finger f's tip sensor, for example "r_index_finger_tip_sensor_frame".
std::string tip_sensor_frame_name(HandSide side, std::size_t finger);

struct HandModelVisual {
  Transform local_transform;  // the visual's origin times the mesh's diagonal scale
  MeshBytes mesh;             // STL
  std::string entity_path;    // "viz/hand/model/visual_{:02}"
  std::string link;
};

struct HandVizModel {
  HandSide side = HandSide::Right;
  std::vector<gauge::UrdfJoint> joints;  // URDF order
  std::map<std::string, std::size_t, std::less<>> joint_index;  // table name -> table index
  std::array<float, hand_joint_count> positions{};  // radians, table order
  std::string root_link;
  std::vector<HandModelVisual> visuals;
  std::map<std::string, Transform, std::less<>> link_poses;  // in the root link's frame
};

// Builds and checks the model; every fetched mesh is checked as STL first. The visuals' bytes must stay below
// `model_asset_budget(config)`.
std::expected<HandVizModel, Error> parse_hand_model(const FetchedModelAssets& assets, HandSide side,
                                                    const VizConfig& config);

// Revolute, continuous and fixed joints only.
std::expected<void, Error> check_joint_type(const gauge::UrdfJoint& joint);
// The axis narrowed to single precision, finite and not near zero, normalised.
std::expected<Eigen::Vector3f, Error> check_joint_axis(const gauge::UrdfJoint& joint);
// The child frame in the parent frame at the model's current position of the joint.
std::expected<Transform, Error> joint_local_transform(const HandVizModel& model, const gauge::UrdfJoint& joint);
// Resolves every link pose from the root; the model's poses change only on success.
std::expected<void, Error> compute_link_poses(HandVizModel& model);

struct AppliedJointFrame {
  std::uint64_t timestamp_us = 0;  // the frame's, unchanged
  std::size_t missing = 0;         // table joints the frame did not carry
};
// All or nothing: a refused frame leaves the positions and the link poses as they were.
std::expected<AppliedJointFrame, Error> apply_joint_positions(HandVizModel& model,
                                                              const core::schemas::JointStateFrame& frame);

std::expected<Transform, Error> tip_sensor_transform(const HandVizModel& model, std::size_t finger);

// Every URDF joint, in URDF order, with its origin.
std::expected<std::vector<NamedTransform>, Error> static_joint_list(const HandVizModel& model);
// The 20 table joints, in URDF order, at the current positions.
std::expected<std::vector<NamedTransform>, Error> moving_joint_list(const HandVizModel& model);

}  // namespace zarn::cli::viz
