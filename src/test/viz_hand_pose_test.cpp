// The built-in ZH2 as the pose view sees it, over a memory sink: the frames written at the start and on a tick,
// resolved as the page resolves them (a visual in its link's frame, each frame placed by its timed edge, else
// its static one, up to "tf#/viz/hand"), put every visual where forward kinematics says, and the hand stands in
// front of the default pose eye, fingers up, open and closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "viz/hand/frame.hpp"
#include "viz/scene.hpp"
#include "viz/hand/viewer.hpp"
#include "viz_hand_fixture.hpp"
#include "zarn/sdk/model_assets.hpp"

namespace zarn::cli::viz {
namespace {

using velna::Message;
using velna::MessageKind;

HandVizModel builtin_hand(HandSide side) {
  const std::string name = side == HandSide::Left ? "left" : "right";
  FetchedModelAssets a;
  a.model_id = "built-in " + name;
  a.urdf = std::string(sdk::model_assets::embedded_asset("assets/viz/hand2/urdf/" + name + ".urdf").value());
  const auto urdf = read_model_urdf(a.urdf).value();
  for (const auto& v : urdf.visuals) {
    const std::string path = "assets/viz/hand2/" + v.mesh_filename.substr(3);  // "../mesh/..."
    const auto bytes = sdk::model_assets::embedded_asset(path).value();
    a.mesh_refs[v.mesh_filename] = path;
    a.meshes[path] = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  }
  auto model = parse_hand_model(a, side, make_viz_config());
  EXPECT_TRUE(model) << (model ? "" : model.error().alternate());
  return std::move(model).value();
}

// Row `row` of a translation column and a quaternion column (x, y, z, w), with the scales when there are any.
Transform pose(const Message& m, std::size_t row, const std::string& translation, const std::string& quaternion,
               const std::string& scale = "") {
  const auto t = m.component(translation)->values<float>();
  const auto q = m.component(quaternion)->values<float>();
  Transform out = Transform::Identity();
  out.topLeftCorner<3, 3>() = Eigen::Quaternionf(q[4 * row + 3], q[4 * row], q[4 * row + 1], q[4 * row + 2]).toRotationMatrix();
  out.topRightCorner<3, 1>() = Eigen::Vector3f(t[3 * row], t[3 * row + 1], t[3 * row + 2]);
  if (const auto* s = scale.empty() ? nullptr : m.component(scale)) {
    const auto v = s->values<float>();
    out.topLeftCorner<3, 3>() *= Eigen::Vector3f(v[3 * row], v[3 * row + 1], v[3 * row + 2]).asDiagonal();
  }
  return out;
}

// The page's frame graph over what was written: per child frame, the newest timed edge wins over the static one.
struct Frames {
  struct Edge {
    std::string parent;
    Transform transform;
  };
  std::map<std::string, Edge> static_edges, timed_edges;
  std::map<std::string, std::pair<std::string, Transform>> visuals;  // entity -> (frame, instance pose)

  void take(const std::vector<Message>& ms) {
    for (const auto& m : ms) {
      if (const auto* parents = m.component("Transform3D.parent_frame"); parents && m.kind == MessageKind::Chunk) {
        const auto& children = m.component("Transform3D.child_frame")->texts;
        for (std::size_t r = 0; r < m.rows; ++r) {
          (m.time_column ? timed_edges : static_edges)[children[r]] = {parents->texts[r], pose(m, r, "Transform3D.translation", "Transform3D.quaternion")};
        }
      } else if (m.entity_path.starts_with("viz/hand/model/visual_")) {
        visuals[m.entity_path] = {m.component("CoordinateFrame.frame")->texts.at(0), pose(m, 0, "InstancePoses3D.translations", "InstancePoses3D.quaternions", "InstancePoses3D.scales")};
      }
    }
  }
  // In the frame of "viz/hand", which has no transform of its own.
  Transform in_hand(const std::string& frame) const {
    if (frame == "tf#/viz/hand") return Transform::Identity();
    const auto t = timed_edges.find(frame);
    const auto& e = t != timed_edges.end() ? t->second : static_edges.at(frame);
    return in_hand(e.parent) * e.transform;
  }
};

struct PoseRig {
  HandVizModel model;
  std::shared_ptr<velna::MemorySink> sink = std::make_shared<velna::MemorySink>();
  HandViewer viewer;
  Frames frames;

  explicit PoseRig(HandSide side)
      : model(builtin_hand(side)),
        viewer{ViewerStream(test::memory_stream(sink), nullptr, ""), std::nullopt, std::nullopt, std::nullopt, {}, {},
               hand_viewer_config(make_viz_config(), side), false} {
    EXPECT_TRUE(write_hand_viewer_start(viewer.live.stream, "Zarn Hand 2 SN-1", "SN-1", viewer.config, model, {}, false));
    take();
  }
  void take() {
    EXPECT_TRUE(viewer.live.stream.flush());
    frames.take(sink->take().value());
  }
  // Every table joint at `position`, logged as one tick.
  void move_to(float position, std::uint64_t stamp) {
    core::schemas::JointStateFrame f;
    f.header.timestamp_us = stamp;
    for (std::uint8_t nid = 1; nid <= 25; ++nid) {
      if (nid % 5 != 0) f.joints.push_back({.nid = nid, .position = position});
    }
    f.num_joints = static_cast<std::uint8_t>(f.joints.size());
    ASSERT_TRUE(apply_joint_positions(model, f));
    FingertipDecoders decoders;
    FingertipReadings readings;
    ASSERT_TRUE(log_hand_frame(viewer, {model, decoders, readings, stamp, true, stamp}));
    take();
  }
};

Eigen::Vector3f vec(const Vec3& v) { return {v[0], v[1], v[2]}; }

void expect_visuals_at_their_kinematic_poses_in_view(const PoseRig& rig) {
  ASSERT_EQ(rig.frames.visuals.size(), rig.model.visuals.size());
  const auto& eye = rig.viewer.config.pose_eye;
  const Eigen::Vector3f sight = (vec(eye.look_target) - vec(eye.position)).normalized();
  for (const auto& v : rig.model.visuals) {
    SCOPED_TRACE(v.entity_path + " on " + v.link);
    const auto& [frame, instance] = rig.frames.visuals.at(v.entity_path);
    EXPECT_EQ(frame, v.link);
    const Transform want = ROOT_FLIP * rig.model.link_poses.at(v.link) * v.local_transform;
    const Transform got = rig.frames.in_hand(frame) * instance;
    EXPECT_LT((got - want).cwiseAbs().maxCoeff(), 1e-5f) << "\n" << got << "\n" << want;
    // Well inside the page's 50-degree field of view.
    const Eigen::Vector3f to = got.topRightCorner<3, 1>() - vec(eye.position);
    EXPECT_LT(std::acos(std::clamp(sight.dot(to.normalized()), -1.0f, 1.0f)), 0.35f) << got.topRightCorner<3, 1>().transpose();
  }
  // Fingers up: every fingertip above the wrist, as the view's up axis (+z of "viz/hand") has it.
  const float wrist = (ROOT_FLIP * rig.model.link_poses.at(rig.model.root_link))(2, 3);
  for (std::size_t f = 0; f < finger_count; ++f) {
    EXPECT_GT((ROOT_FLIP * tip_sensor_transform(rig.model, f).value())(2, 3), wrist + 0.05f) << FINGER_NAMES[f];
  }
}

TEST(VizHandPose, TheBuiltInHandsStandInThePoseEyesViewWhereTheirKinematicsPutThem) {
  for (const HandSide side : {HandSide::Right, HandSide::Left}) {
    SCOPED_TRACE(side == HandSide::Left ? "left" : "right");
    PoseRig rig(side);
    expect_visuals_at_their_kinematic_poses_in_view(rig);  // the static edges alone
    rig.move_to(0.0f, 1'000);
    expect_visuals_at_their_kinematic_poses_in_view(rig);
    const Eigen::Vector3f open = rig.frames.in_hand(tip_sensor_frame_name(side, 1)).topRightCorner<3, 1>();
    rig.move_to(0.8f, 2'000);
    expect_visuals_at_their_kinematic_poses_in_view(rig);
    const Eigen::Vector3f closed = rig.frames.in_hand(tip_sensor_frame_name(side, 1)).topRightCorner<3, 1>();
    EXPECT_GT((closed - open).norm(), 0.02f) << "the index fingertip moves as the hand closes";
  }
}

}  // namespace
}  // namespace zarn::cli::viz
