// The ZH2 hand and glove models of the viewer, built from the fixtures of test/viz_model and from variants
// of them that each break one rule; forward kinematics checked against the outside URDF reader's numbers.
#include <gtest/gtest.h>
#include <urdf_parser/urdf_parser.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <Eigen/Geometry>

#include "viz/model/glove.hpp"
#include "viz/model/hand.hpp"
#include "viz_model_fixture.hpp"

namespace zarn::cli::viz {
namespace {

using core::schemas::JointStateEntry;
using core::schemas::JointStateFrame;
using test::fixture_assets;
using test::fixture_dir;
using test::shared;

// The total is 7 * 1,048,576 bytes. It is the first one refused: a model must stay below it, so
// the cases try this value and one byte less.
constexpr std::uint64_t budget = 7'340'032;

// Replaces the first occurrence only, so `from` must be long enough to pick out the intended
// element. Text that is not found is recorded as a failure and returned unchanged, which keeps a
// case from passing quietly on an unedited URDF.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string before_end(const std::string& urdf, std::string_view extra) {
  return replaced(urdf, "</robot>", std::string(extra) + "</robot>");
}

// Builds a joint of whatever `type` says. Types other than "fixed" also get a z axis and limits,
// and no origin is written, so the child frame starts on the parent's.
std::string fixed_joint(std::string_view name, std::string_view type, std::string_view parent, std::string_view child) {
  std::string out = "<joint name=\"" + std::string(name) + "\" type=\"" + std::string(type) + "\"><parent link=\"" +
                    std::string(parent) + "\"/><child link=\"" + std::string(child) + "\"/>";
  if (type != "fixed") out += "<axis xyz=\"0 0 1\"/><limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/>";
  return out + "</joint>";
}

// Appends to `out` and returns -1 if the command could not be started, otherwise the wait status
// from pclose, which is 0 only when the command exited with 0.
int run(const std::string& command, std::string& out) {
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p);
}

TEST(VizModelFixtures, PassTheOutsideUrdfCheck) {
  for (const char* file : {"left_hand.urdf", "right_hand.urdf", "glove.urdf"}) {
    std::string out;
    // The quotes keep a fixture path that contains spaces together as one argument of the shell
    // command.
    EXPECT_EQ(run("check_urdf '" + (fixture_dir / file).string() + "'", out), 0) << file << "\n" << out;
  }
}

TEST(VizHandModel, BuildsBothSides) {
  for (auto [side, file, prefix] : {std::tuple{HandSide::Left, "left_hand.urdf", "l"},
                                    std::tuple{HandSide::Right, "right_hand.urdf", "r"}}) {
    SCOPED_TRACE(file);
    const auto model = parse_hand_model(fixture_assets(file), side, make_viz_config());
    ASSERT_TRUE(model.has_value()) << model.error().alternate();
    EXPECT_EQ(model->root_link, std::string(prefix) + "_hand_base");
    EXPECT_EQ(model->joints.size(), 25u);
    // A freshly parsed model stands at zero on every joint, before any frame has been applied.
    EXPECT_EQ(model->positions, (std::array<float, hand_joint_count>{}));
    ASSERT_EQ(model->visuals.size(), 16u);
    EXPECT_EQ(model->visuals[0].entity_path, "viz/hand/model/visual_00");
    EXPECT_EQ(model->visuals[15].entity_path, "viz/hand/model/visual_15");
    EXPECT_EQ(model->visuals[0].link, std::string(prefix) + "_hand_base");
    // The two phalanx visuals of the thumb hold one buffer; the second scales z by 0.9 mm.
    EXPECT_EQ(model->visuals[1].mesh.get(), model->visuals[2].mesh.get());
    // Rotation keeps the length of a column, so the norm of column 2 gives the z scale whatever
    // way the visual is turned. The translation checked next stays in metres and is not scaled.
    EXPECT_FLOAT_EQ(model->visuals[2].local_transform.col(2).norm(), 0.0009f);
    EXPECT_FLOAT_EQ(model->visuals[1].local_transform(2, 3), 0.002f);
    // The root link is the frame in which the other link poses are given, so its own pose is
    // exactly the identity.
    EXPECT_EQ(model->link_poses.at(model->root_link), Transform::Identity());
  }
}

// Each case changes the fixture's URDF text and assets, then builds: the model, or exactly its message.
template <class Case, std::size_t N, class Parse>
void expect_each(const Case (&cases)[N], const FetchedModelAssets& base, Parse parse) {
  // Each case works on its own copy of `base`, so no edit leaks into the next. The URDF text is
  // edited from the untouched original before `c.assets` changes the meshes or their references. A
  // failed ASSERT returns from the whole function and skips the remaining cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchedModelAssets assets = base;
    assets.urdf = c.urdf(base.urdf);
    c.assets(assets);
    const auto model = parse(assets, c);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so `error()` is not called on a
      // model that was built.
      EXPECT_TRUE(model.has_value()) << model.error().alternate();
    } else {
      ASSERT_FALSE(model.has_value());
      // Only the outermost message is compared; `alternate()` adds the causes beneath it to the
      // failure output.
      EXPECT_EQ(model.error().message(), c.error) << model.error().alternate();
    }
  }
}

// The defaulted members come last, so a case can stop after `error` and still get the right side
// with unchanged assets.
struct HandCase {
  const char* name;
  std::function<std::string(const std::string&)> urdf;
  std::string error;  // empty: the model builds
  HandSide side = HandSide::Right;
  // The default does nothing but must be callable, because `expect_each` calls it for each case
  // and an empty std::function would throw.
  std::function<void(FetchedModelAssets&)> assets = [](FetchedModelAssets&) {};
};

// `meshes/phalanx.stl` (10 visuals) becomes a binary mesh of 699,984 bytes and `meshes/palm.stl` (1 visual) an
// ASCII one of `palm` bytes; the five tips add 5 x 684.
std::function<void(FetchedModelAssets&)> visual_bytes(std::uint64_t total) {
  return [total](FetchedModelAssets& a) {
    // A binary mesh of 13,998 triangles takes 84 + 50 * 13,998 = 699,984 bytes. It is counted once
    // for each of its ten visuals, although they share one buffer.
    a.meshes["fixture/meshes/phalanx.stl"] = shared(test::binary_stl(13'998));
    // The palm makes up the remainder: for 7,340,032 bytes that is 7,340,032 - 6,999,840 - 3,420 =
    // 336,772. A `total` below 7,003,260 would wrap around in the unsigned subtraction.
    a.meshes["fixture/meshes/palm.stl"] = shared(test::ascii_stl_of_size(total - 10 * 699'984 - 5 * 684));
  };
}

TEST(VizHandModel, EachBrokenRuleGivesItsMessage) {
  // Meshes are found in two steps, from the filename in the URDF to a path and from the path to
  // bytes; "meshes/gone.stl" fails at the first step and the erased tip.stl at the second. The
  // loop joint gives even the base a parent, so no link is left to be the root. Cutting the pinky
  // from the base strands its five joints, and the message names them all in chain order.
  const HandCase cases[] = {
      {"box visual", [](auto u) { return replaced(u, R"(<mesh filename="meshes/palm.stl"/>)", R"(<box size="0.1 0.1 0.02"/>)"); },
       "embedded hand link r_hand_base uses unsupported non-mesh geometry"},
      {"extra revolute wrist joint",
       [](auto u) { return before_end(u, "<link name=\"r_wrist\"/>" + fixed_joint("r_wrist_flex", "revolute", "r_hand_base", "r_wrist")); },
       "embedded hand URDF has unmapped actuated joints: r_wrist_flex"},
      {"extra fixed joint",
       [](auto u) { return before_end(u, "<link name=\"r_wrist\"/>" + fixed_joint("r_wrist_mount", "fixed", "r_hand_base", "r_wrist")); },
       ""},
      {"left side of a right model", [](auto u) { return u; }, "embedded hand URDF is missing joint l_thumb_cmc_flex",
       HandSide::Left},
      {"table joint of another type",
       [](auto u) { return replaced(u, R"(<joint name="r_index_finger_pip" type="revolute">)", R"(<joint name="r_index_finger_pip" type="fixed">)"); },
       "embedded hand joint r_index_finger_pip is not revolute"},
      {"zero axis", [](auto u) { return replaced(u, R"(<axis xyz="1.0 0.0 0.0"/>)", R"(<axis xyz="0 0 0"/>)"); },
       "embedded hand joint r_thumb_cmc_flex has an invalid axis"},
      {"prismatic extra joint",
       [](auto u) { return before_end(u, "<link name=\"r_slide\"/>" + fixed_joint("r_slide", "prismatic", "r_hand_base", "r_slide")); },
       "embedded hand joint r_slide uses an unsupported type"},
      {"chain cut off from the root",
       [](auto u) { return replaced(u, "<parent link=\"r_hand_base\"/>\n    <child link=\"r_pinky_link1\"/>",
                                    "<parent link=\"r_nowhere\"/>\n    <child link=\"r_pinky_link1\"/>"); },
       "failed to resolve hand URDF joints: r_pinky_mcp_flex, r_pinky_mcp_abd, r_pinky_pip, r_pinky_dip, "
       "r_pinky_tip_sensor_joint"},
      {"every link a child", [](auto u) { return before_end(u, fixed_joint("r_loop", "fixed", "r_thumb_tip_sensor_frame", "r_hand_base")); },
       "embedded hand URDF has no root link"},
      {"missing tip sensor frame",
       [](auto u) { return replaced(u, R"(<child link="r_middle_finger_tip_sensor_frame"/>)", R"(<child link="r_middle_finger_tip"/>)"); },
       "embedded hand URDF is missing middle tip sensor frame"},
      {"mesh filename without reference", [](auto u) { return replaced(u, "meshes/palm.stl", "meshes/gone.stl"); },
       "resolved URDF fixture/right_hand.urdf has no mesh reference meshes/gone.stl"},
      {"mesh path without bytes", [](auto u) { return u; }, "resolved URDF references missing mesh fixture/meshes/tip.stl",
       HandSide::Right, [](FetchedModelAssets& a) { a.meshes.erase("fixture/meshes/tip.stl"); }},
      {"a fetched mesh that is not STL", [](auto u) { return u; }, "invalid STL mesh fixture/meshes/extra.stl",
       HandSide::Right, [](FetchedModelAssets& a) { a.meshes["fixture/meshes/extra.stl"] = shared({1, 2, 3}); }},
      {"unreadable URDF", [](auto u) { return u.substr(0, u.size() / 2); }, "failed to parse hand URDF"},
      {"visual bytes equal to the budget", [](auto u) { return u; },
       "hand model visual assets need 7340032 bytes, exceeding the visualization history budget", HandSide::Right,
       visual_bytes(budget)},
      {"visual bytes one below the budget", [](auto u) { return u; }, "", HandSide::Right, visual_bytes(budget - 1)},
  };
  // The side comes from the case, so the same right-hand URDF can also be read as a left hand.
  expect_each(cases, fixture_assets("right_hand.urdf"),
              [](const FetchedModelAssets& a, const HandCase& c) { return parse_hand_model(a, c.side, make_viz_config()); });
}

TEST(VizHandModel, StaticJointListRefusesAnUnsupportedType) {
  auto model = parse_hand_model(fixture_assets("right_hand.urdf"), HandSide::Right, make_viz_config());
  ASSERT_TRUE(model.has_value());
  const auto list = static_joint_list(*model);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 25u);
  EXPECT_EQ((*list)[0].parent, "r_hand_base");
  EXPECT_EQ((*list)[0].child, "r_thumb_link1");
  // Parsing already refuses a prismatic joint, so the type is changed on the finished model to
  // reach the check that `static_joint_list` makes for itself.
  model->joints[3].type = gauge::UrdfJoint::Type::Prismatic;
  const auto refused = static_joint_list(*model);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "embedded hand joint " + model->joints[3].name + " uses an unsupported type");
}

// `declared` sets `num_joints` apart from the real number of entries, as for a frame that claims 3
// and carries 2; without it the two agree.
JointStateFrame frame(std::vector<std::pair<unsigned, float>> entries, std::optional<std::uint8_t> declared = {}) {
  JointStateFrame f;
  f.header.timestamp_us = 123'456;
  for (auto [nid, position] : entries) f.joints.push_back({.nid = std::uint8_t(nid), .position = position});
  f.num_joints = declared.value_or(std::uint8_t(f.joints.size()));
  return f;
}

// Every valid nid, each joint at its own angle.
JointStateFrame full_frame(float scale) {
  std::vector<std::pair<unsigned, float>> entries;
  for (unsigned nid = 1; nid <= 25; ++nid) {
    // The nids run in groups of five per finger, and the fifth of each group (5, 10, 15, 20, 25)
    // is not a joint, which leaves 20 entries. At scale 1 nid 1 gets 0.04 - 0.2 = -0.16 and nid 24
    // gets 0.96 - 0.2 = 0.76; at scale 0 all of them stand at -0.2, not at zero.
    if ((nid - 1) % 5 != 4) entries.emplace_back(nid, scale * float(nid) / 25.0f - 0.2f);
  }
  return frame(entries);
}

TEST(VizHandModel, JointFrames) {
  auto model = parse_hand_model(fixture_assets("right_hand.urdf"), HandSide::Right, make_viz_config());
  ASSERT_TRUE(model.has_value());
  // Starting from a full frame gives the joints non-zero angles, so one that a later partial frame
  // wrongly reset would be noticed.
  ASSERT_TRUE(apply_joint_positions(*model, full_frame(1.0f)).has_value());
  const auto before = model->positions;

  const auto thumb = apply_joint_positions(*model, frame({{1, 0.1f}, {2, 0.2f}, {3, 0.3f}, {4, 0.4f}}));
  ASSERT_TRUE(thumb.has_value()) << thumb.error().alternate();
  // Four of the 20 joints are present. The 16 absent ones are reported as missing, not refused,
  // and keep their earlier positions.
  EXPECT_EQ(thumb->missing, 16u);
  EXPECT_EQ(thumb->timestamp_us, 123'456u);
  auto want = before;
  want[0] = 0.1f, want[1] = 0.2f, want[2] = 0.3f, want[3] = 0.4f;
  EXPECT_EQ(model->positions, want);

  // nid 24 is the pinky's last joint, table index 19.
  ASSERT_TRUE(apply_joint_positions(*model, frame({{24, 0.7f}})).has_value());
  EXPECT_EQ(model->positions[19], 0.7f);

  // Taken after the last accepted frame, this copy is what each refused frame must leave behind.
  const HandVizModel kept = *model;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A refusal has to come before any write. In the first frame the valid nid 1 precedes the bad
  // entry and carries 0.5 where the model holds 0.1; in the NaN frame nid 2 carries 0.3 against
  // 0.2. Applying entries while checking them would show in the positions.
  const std::pair<JointStateFrame, std::string> refused[] = {
      {frame({{1, 0.5f}, {5, 0.1f}}), "joint frame contains invalid joint nid 5"},
      {frame({{0, 0.1f}}), "joint frame contains invalid joint nid 0"},
      {frame({{26, 0.1f}}), "joint frame contains invalid joint nid 26"},
      {frame({{6, 0.1f}, {7, 0.2f}, {6, 0.3f}}), "joint frame repeats nid 6"},
      {frame({{2, 0.3f}, {3, nan}}), "joint nid 3 has non-finite position"},
      {frame({{1, 0.1f}, {2, 0.2f}}, 3), "joint frame declares 3 entries but carries 2"},
  };
  for (const auto& [f, message] : refused) {
    SCOPED_TRACE(message);
    const auto got = apply_joint_positions(*model, f);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), message);
    EXPECT_EQ(model->positions, kept.positions);
    // The link poses are compared as well, since a half-applied frame could also leave them out of
    // step with the positions.
    EXPECT_EQ(model->link_poses, kept.link_poses);
  }
}

// The outside reader's numbers, chained in double precision: parent x origin x rotation about the joint axis.
struct Pose {
  // Eigen leaves a matrix uninitialised by default, so these initialisers are what make `return
  // {}` the pose of the root link.
  Eigen::Matrix3d r = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
};

// Climbs from `link` to the root by recursion and multiplies the joints on the way back down.
// Fixed joints contribute only their origin. A revolute joint without an entry in `angles` makes
// `at` throw, so the map must name each one on the path.
Pose their_link_pose(const urdf::ModelInterface& robot, const std::string& link,
                     const std::map<std::string, double>& angles) {
  const urdf::LinkConstSharedPtr l = robot.getLink(link);
  if (!l->parent_joint) return {};
  const urdf::Joint& j = *l->parent_joint;
  const Pose parent = their_link_pose(robot, j.parent_link_name, angles);
  const urdf::Pose& o = j.parent_to_joint_origin_transform;
  // Eigen's constructor takes w first, unlike the x, y, z, w order in which its coefficients are
  // stored.
  Eigen::Matrix3d origin = Eigen::Quaterniond(o.rotation.w, o.rotation.x, o.rotation.y, o.rotation.z).toRotationMatrix();
  Eigen::Matrix3d motion = Eigen::Matrix3d::Identity();
  if (j.type == urdf::Joint::REVOLUTE) {
    // AngleAxisd expects a unit axis; another length would give a matrix that is not a rotation.
    const Eigen::Vector3d axis = Eigen::Vector3d(j.axis.x, j.axis.y, j.axis.z).normalized();
    motion = Eigen::AngleAxisd(angles.at(j.name), axis).toRotationMatrix();
  }
  Pose out;
  // The joint's own angle does not appear here: turning about an axis through the joint's origin
  // leaves that origin in place and moves only what lies further out.
  out.t = parent.t + parent.r * Eigen::Vector3d(o.position.x, o.position.y, o.position.z);
  // The motion stands to the right of the origin because the axis is given in the joint's frame,
  // after the origin's rotation.
  out.r = parent.r * origin * motion;
  return out;
}

TEST(VizHandModel, TipSensorPosesAgreeWithTheOutsideReader) {
  for (auto [side, file] : {std::pair{HandSide::Left, "left_hand.urdf"}, std::pair{HandSide::Right, "right_hand.urdf"}}) {
    const FetchedModelAssets assets = fixture_assets(file);
    // Both readers get the same URDF text, so a difference in the poses comes from the kinematics
    // and not from the input.
    const urdf::ModelInterfaceSharedPtr theirs = urdf::parseURDF(assets.urdf);
    ASSERT_TRUE(theirs);
    auto model = parse_hand_model(assets, side, make_viz_config());
    ASSERT_TRUE(model.has_value()) << model.error().alternate();
    // The frames are applied to one model in turn. Each carries all 20 joints, so nothing remains
    // from the scale before.
    for (float scale : {0.0f, 1.0f, -0.8f, 2.5f}) {
      const JointStateFrame f = full_frame(scale);
      ASSERT_TRUE(apply_joint_positions(*model, f).has_value());
      std::map<std::string, double> angles;
      for (const JointStateEntry& e : f.joints) {
        // Turns a nid into its table index by leaving out the unused fifth of each group: nid 7
        // gives 4 * (6 / 5) + 6 % 5 = 4 + 1 = 5, and nid 24 gives 16 + 3 = 19.
        angles[hand_joint_name(side, 4 * ((e.nid - 1) / 5) + (e.nid - 1) % 5)] = e.position;
      }
      for (std::size_t finger = 0; finger < finger_count; ++finger) {
        SCOPED_TRACE(std::string(file) + " " + std::string(FINGER_NAMES[finger]) + " at scale " + std::to_string(scale));
        const auto ours = tip_sensor_transform(*model, finger);
        ASSERT_TRUE(ours.has_value());
        const Pose want = their_link_pose(*theirs, tip_sensor_frame_name(side, finger), angles);
        // The largest single element of the difference must stay below 1e-5, which leaves room for
        // our float chain against the double one.
        EXPECT_LT((ours->topLeftCorner<3, 3>().cast<double>() - want.r).cwiseAbs().maxCoeff(), 1e-5);
        EXPECT_LT((ours->topRightCorner<3, 1>().cast<double>() - want.t).cwiseAbs().maxCoeff(), 1e-5);
        EXPECT_EQ(ours->row(3), Eigen::RowVector4f(0, 0, 0, 1));
      }
    }
    // The moving joints are the table's, in URDF order, at the positions just applied.
    const auto moving = moving_joint_list(*model);
    ASSERT_TRUE(moving.has_value());
    ASSERT_EQ(moving->size(), hand_joint_count);
    // With four moving joints per finger, entry 4 is the first joint of the index finger, right
    // after the thumb's four.
    EXPECT_EQ((*moving)[4].child, std::string(side_prefix(side)) + "_index_finger_link1");
    EXPECT_EQ((*moving)[4].transform, *joint_local_transform(*model, *std::find_if(model->joints.begin(), model->joints.end(),
        [&](const auto& j) { return j.name == hand_joint_name(side, 4); })));
  }
  const auto model = parse_hand_model(fixture_assets("right_hand.urdf"), HandSide::Right, make_viz_config());
  auto cut = *model;
  // Finger 3 is the ring finger. Erasing its pose from a copy shows that the lookup reports a
  // missing frame by the finger's name and does not return a default transform.
  cut.link_poses.erase("r_ring_finger_tip_sensor_frame");
  EXPECT_EQ(tip_sensor_transform(cut, 3).error().message(), "hand model is missing ring tip sensor transform");
}

TEST(VizGloveModel, Builds) {
  const FetchedModelAssets assets = fixture_assets("glove.urdf");
  const auto model = parse_glove_model(assets);
  ASSERT_TRUE(model.has_value()) << model.error().alternate();
  // Comparing pointers shows that the model shares the fetched buffers and holds no copies of
  // them.
  EXPECT_EQ(model->tx_mesh.get(), assets.meshes.at("fixture/meshes/emf_tx.stl").get());
  EXPECT_EQ(model->rx_mesh.get(), assets.meshes.at("fixture/meshes/rx_coil.stl").get());
  // The stored bounds must be those of the buffer the model keeps. The name "rx" matters only for
  // an error message.
  EXPECT_EQ(model->rx_bounds, *check_stl_mesh("rx", *model->rx_mesh));
  EXPECT_NEAR(model->rx_bounds.center[0], 0.00025f, 1e-9);
}

// The TX mesh becomes a binary mesh of 684,084 bytes and the RX mesh an ASCII one making up `total`.
std::function<void(FetchedModelAssets&)> glove_bytes(std::uint64_t total) {
  return [total](FetchedModelAssets& a) {
    // 84 + 50 * 13,680 = 684,084 bytes, so for a total of 7,340,032 the ASCII mesh has to be
    // 6,655,948 bytes long.
    a.meshes["fixture/meshes/emf_tx.stl"] = shared(test::binary_stl(13'680));
    a.meshes["fixture/meshes/rx_coil.stl"] = shared(test::ascii_stl_of_size(total - 684'084));
  };
}

TEST(VizGloveModel, EachBrokenRuleGivesItsMessage) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> urdf;
    std::string error;
    std::function<void(FetchedModelAssets&)> assets = [](FetchedModelAssets&) {};
  };
  const auto same = [](const std::string& u) { return u; };
  // The needle of the first case begins at the ring link's name because `replaced` changes only
  // the first match, and the filename alone could hit another finger's coil. The .obj case adds no
  // bytes for its path and still gets the format message, so the extension is judged before the
  // bytes are looked up.
  const Case cases[] = {
      {"two RX meshes",
       [](auto u) { return replaced(u, R"(<link name="ring_rx_coil">
    <visual>
      <origin xyz="0.0 0.0 0.0" rpy="0.0 0.0 0.0"/>
      <geometry><mesh filename="meshes/rx_coil.stl")", R"(<link name="ring_rx_coil">
    <visual>
      <origin xyz="0.0 0.0 0.0" rpy="0.0 0.0 0.0"/>
      <geometry><mesh filename="meshes/phalanx.stl")"); },
       "glove URDF must reference one shared RX mesh"},
      {"no TX mesh", [](auto u) { return replaced(u, R"(<mesh filename="meshes/emf_tx.stl"/>)", R"(<box size="1 1 1"/>)"); },
       "glove URDF must reference one shared TX mesh"},
      {"upper-case .STL", same, "",
       [](FetchedModelAssets& a) {
         // The reference and the bytes must move to the new path together, or the case would fail
         // for missing bytes. Both paths hold the same buffer, so only the letter case of the name
         // is tried.
         a.mesh_refs["meshes/rx_coil.stl"] = "fixture/meshes/RX_COIL.STL";
         a.meshes["fixture/meshes/RX_COIL.STL"] = a.meshes["fixture/meshes/rx_coil.stl"];
       }},
      {"not STL", same, "unsupported glove RX mesh format",
       [](FetchedModelAssets& a) { a.mesh_refs["meshes/rx_coil.stl"] = "fixture/meshes/rx_coil.obj"; }},
      {"mesh filename without reference", same, "resolved URDF fixture/glove.urdf has no mesh reference meshes/emf_tx.stl",
       [](FetchedModelAssets& a) { a.mesh_refs.erase("meshes/emf_tx.stl"); }},
      {"mesh path without bytes", same, "glove URDF references missing TX mesh fixture/meshes/emf_tx.stl",
       [](FetchedModelAssets& a) { a.meshes.erase("fixture/meshes/emf_tx.stl"); }},
      {"empty mesh", same, "glove RX mesh is empty",
       [](FetchedModelAssets& a) { a.meshes["fixture/meshes/rx_coil.stl"] = shared({}); }},
      {"damaged mesh", same, "invalid STL mesh fixture/meshes/emf_tx.stl",
       [](FetchedModelAssets& a) { a.meshes["fixture/meshes/emf_tx.stl"] = shared({'x'}); }},
      {"unreadable URDF", [](auto u) { return u.substr(0, 40); }, "failed to parse glove model URDF"},
      {"7,340,031 bytes", same, "", glove_bytes(7'340'031)},
      {"7,340,032 bytes", same, "glove sensor assets need 7340032 bytes, exceeding the visualization history budget",
       glove_bytes(7'340'032)},
  };
  // The side-less cases need nothing but the assets, so the second argument is ignored.
  expect_each(cases, fixture_assets("glove.urdf"), [](const FetchedModelAssets& a, const Case&) { return parse_glove_model(a); });
}

}  // namespace
}  // namespace zarn::cli::viz
