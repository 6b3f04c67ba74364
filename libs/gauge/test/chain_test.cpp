/*
 * Checks finger chains read from URDF text against the hand model that the text was written from.
 * A model goes through build_urdf into a temporary file and back through load_hand_chains, and its
 * coil poses, Jacobians and landmarks are then compared with the model's own kinematics. chain_fk
 * stores its result in the chain, and chain_jacobian reads it from there, so the first must run
 * before the second. The URDF is in metres and the model in millimetres, hence the factors of
 * 1000.
 */
#include "zarn/gauge/algo/kinematics/chain.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support.hpp"
#include "zarn/gauge/algo/kinematics/fk.hpp"
#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/urdf.hpp"

namespace zarn::gauge {
namespace chain_test {  // its own names in the unity unit it shares
namespace {

class ChainTest : public ::testing::Test {
 protected:
  // Returns the error as it is, so that the failure cases can read its message; load_model is for
  // texts that are expected to load.
  std::expected<UrdfHandChains, Error> load(std::string_view text) { return load_hand_chains(dir_.file("hand.urdf", text)); }

  UrdfHandChains load_model(const HandModel& m) {
    auto urdf = build_urdf(base_urdf(), m);
    EXPECT_TRUE(urdf.has_value());
    auto hand = load(*urdf);
    EXPECT_TRUE(hand.has_value()) << hand.error().message();
    return std::move(*hand);
  }

  test::TempDir dir_;
};

// Changes the first occurrence only. A pattern that is not found fails the test, so a case cannot
// run unnoticed on unchanged text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

Mat3 matrix(const Quat& q) { return q.toRotationMatrix(); }

// The model's numbers as the URDF text carries them: ten decimals of metres and radians.
HandModel as_written(const HandModel& m) {
  auto v = m.to_vec();
  const auto round_to = [](double x, double step) { return std::round(x / step) * step; };
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Six transmitter values come first, the last three of them angles; then each finger has
    // eleven, of which the last three are angles. Index 25 gives (25 - 6) % 11 = 8, an angle,
    // while 24 gives 7, a length. Ten decimals of a metre are steps of 1e-7 mm, so lengths and
    // angles need different steps.
    const bool angle = (i >= 3 && i < 6) || (i >= 6 && (i - 6) % 11 >= 8);
    v[i] = angle ? round_to(v[i], 1e-10) : round_to(v[i], 1e-7);
  }
  return HandModel::from_vec(m, v);
}

// The chain FK of build_urdf(m) is the hand-model FK of m (metres against millimetres).
TEST_F(ChainTest, MatchesHandModelFk) {
  std::mt19937 rng(31);
  for (int trial = 0; trial < 8; ++trial) {
    HandModel m = test::random_model(rng);
    // The parameter vector has no meta_pos.y, so as_written cannot round it and it is done here.
    // Without it the text and the model would differ by more than the 1e-9 allowed below.
    for (std::size_t f = 0; f < kFingerCount; ++f) m.finger(f).meta_pos.y() = std::round(m.finger(f).meta_pos.y() * 1e7) / 1e7;
    m = as_written(m);
    UrdfHandChains hand = load_model(m);
    for (int pose = 0; pose < 5; ++pose) {
      const auto a = test::random_angles(rng);
      for (std::size_t f = 0; f < kFingerCount; ++f) {
        SCOPED_TRACE(testing::Message() << "trial " << trial << " finger " << f);
        const auto q = finger_angles(a, f);
        FingerChain& chain = hand.fingers[f];
        // Besides the end pose this leaves the joint axes and positions in the chain, which
        // chain_jacobian needs, as it is given no angles.
        chain_fk(chain, q);
        const FingerFk fk = finger_fk_root(m, f, q);
        EXPECT_LT((chain.end_pose.translation * 1000.0 - fk.frames[5].position).norm(), 1e-9);
        EXPECT_TRUE(matrix(chain.end_pose.rotation).isApprox(fk.frames[5].rotation, 1e-12));
        // Joint axes and the Jacobian agree too (linear rows scaled to millimetres).
        RootJacobian jc = chain_jacobian(hand, f);
        jc.topRows<3>() *= 1000.0;
        HandModelFk hfk(m);
        hfk.set_angles(f, q);
        EXPECT_TRUE(jc.isApprox(hfk.root_jacobian(f), 1e-9));
        // Landmarks in the wrist frame: the model's hand-frame knuckle, joints and fingertip.
        const auto in_hand = finger_frames_in_hand(m, f, q);
        // landmark_poses takes the angles itself and does not depend on the chain_fk call above.
        const auto lm = landmark_poses(hand, f, q);
        // The thumb's first landmark is its frame 0, the other fingers' is frame 1. The remaining
        // three are frames 2 to 4 for all, and frame 5, the coil, is not a landmark.
        EXPECT_LT((lm[0].translation * 1000.0 - in_hand[f == 0 ? 0 : 1].position).norm(), 1e-9);
        EXPECT_TRUE(matrix(lm[0].rotation).isApprox(in_hand[f == 0 ? 0 : 1].rotation, 1e-12));
        EXPECT_LT((lm[1].translation * 1000.0 - in_hand[2].position).norm(), 1e-9);
        EXPECT_LT((lm[2].translation * 1000.0 - in_hand[3].position).norm(), 1e-9);
        EXPECT_LT((lm[3].translation * 1000.0 - in_hand[4].position).norm(), 1e-9);
        EXPECT_TRUE(matrix(lm[3].rotation).isApprox(in_hand[4].rotation, 1e-12));
      }
    }
  }
}

TEST_F(ChainTest, TxBaseHand) {
  const HandModel m = *parse_skeleton_json(builtin_skeleton(false));
  const UrdfHandChains hand = load_model(m);
  // The thumb has one movable joint more than the others, which gives 5 + 4 * 4 = 21 angles for
  // the hand.
  EXPECT_EQ(hand.fingers[0].dof, 5u);
  for (std::size_t f = 1; f < kFingerCount; ++f) EXPECT_EQ(hand.fingers[f].dof, 4u);
  // The wrist pose is the origin of emf_tx_to_wrist.
  EXPECT_LT((hand.wrist.translation - Vec3(0, 0.03, 0.045)).norm(), 1e-15);
  EXPECT_TRUE(hand.wrist.rotation.isApprox(Quat::Identity()));
  EXPECT_EQ(hand.fingers[1].joints.front().name, "emf_tx_to_wrist");
  EXPECT_EQ(hand.fingers[1].joints.back().name, "index_rx_coil_fixed");
  EXPECT_EQ(hand.fingers[1].joints[hand.fingers[1].tip_index].name, "index_finger_tip_fixed");
  EXPECT_EQ(hand.fingers[0].joints[hand.fingers[0].landmark_indexes[0]].name, "thumb_metacarpal_fixed");
}

TEST_F(ChainTest, LandmarksAtZeroAreTheFixedOriginsDownToTheTip) {
  const HandModel m = *parse_skeleton_json(builtin_skeleton(true));
  const UrdfHandChains hand = load_model(m);
  // Five zeros, as many as the thumb needs, although finger 2 has only four joints.
  const std::vector<double> zero(5, 0.0);
  const auto lm = landmark_poses(hand, 2, zero);
  // middle: metacarpal at meta_pos, then the three bones straight down -z.
  const FingerModel& mid = m.fingers[1];
  // Chain 2 is fingers[1] of the model, because that member starts at the index finger. With all
  // angles zero the joints add no rotation, so the origins simply add up.
  const Vec3 tip = mid.meta_pos / 1000.0 - Vec3(0, 0, (mid.bones.proximal + mid.bones.middle + mid.bones.distal) / 1000.0);
  EXPECT_LT((lm[3].translation - tip).norm(), 1e-15);
  EXPECT_TRUE(lm[3].rotation.isApprox(Quat::Identity()));
}

TEST_F(ChainTest, JacobianColumns) {
  std::mt19937 rng(32);
  UrdfHandChains hand = load_model(test::random_model(rng));
  const double h = 1e-7;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    std::vector<double> q = test::random_angles(rng, hand.fingers[f].dof);
    chain_fk(hand.fingers[f], q);
    const RootJacobian jac = chain_jacobian(hand, f);
    // A copy of the chain at q, kept as the reference for the axes and as the start of both
    // displaced chains.
    const FingerChain base = hand.fingers[f];
    for (std::size_t j = 0; j < kMaxChainDof; ++j) {
      const auto col = static_cast<Eigen::Index>(j);
      // The matrix has room for five joints, and the unused fifth column of a four-joint finger
      // must be zero, not left over.
      if (j >= base.dof) {
        EXPECT_TRUE(jac.col(col).isZero());
        continue;
      }
      // Angular part: the joint axis; linear part perpendicular to it and to the lever.
      const Vec3 lin = jac.block<3, 1>(0, col), ang = jac.block<3, 1>(3, col);
      // For a turning joint the linear column is the axis crossed with the lever to the coil,
      // hence the two zero products below.
      EXPECT_LT((ang - base.movable_axes[j]).norm(), 1e-15);
      EXPECT_NEAR(lin.dot(ang), 0.0, 1e-15);
      EXPECT_NEAR(lin.dot(base.end_pose.translation - base.movable_positions[j]), 0.0, 1e-15);
      std::vector<double> up = q, down = q;
      up[j] += h;
      down[j] -= h;
      // Central difference: each side is moved by h in its own copy, and the error falls with h
      // squared.
      FingerChain a = base, b = base;
      chain_fk(a, up);
      chain_fk(b, down);
      EXPECT_LT(((a.end_pose.translation - b.end_pose.translation) / (2 * h) - lin).norm(), 1e-7);
      // The rotation from the lower to the upper pose, taken in the root frame and divided by 2h,
      // is the angular velocity, which should equal the joint axis.
      const Vec3 w = test::rotation_vector(matrix(a.end_pose.rotation) * matrix(b.end_pose.rotation).transpose()) / (2 * h);
      EXPECT_LT((w - ang).norm(), 1e-7);
    }
  }
}

TEST_F(ChainTest, LoadFailures) {
  const std::string tx = *build_urdf(base_urdf(), *parse_skeleton_json(builtin_skeleton(false)));
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The ring finger has four movable joints. Making two of its fixed ones movable gives six; a
  // single change would give five, which is still accepted.
  std::string sixth = replaced(tx, "<joint name=\"ring_finger_tip_fixed\" type=\"fixed\">",
                               "<joint name=\"ring_finger_tip_fixed\" type=\"prismatic\">");
  sixth = replaced(sixth, "<joint name=\"ring_finger_metacarpal_fixed\" type=\"fixed\">",
                   "<joint name=\"ring_finger_metacarpal_fixed\" type=\"continuous\">");
  const Case cases[] = {
      {"wrist-base form", *reroot_to_wrist_base(tx), "URDF missing joint 'emf_tx_to_wrist'"},
      {"no pinky coil", replaced(tx, "<joint name=\"pinky_rx_coil_fixed\"", "<joint name=\"pinky_rx_coil_gone\""),
       "URDF missing joint 'pinky_rx_coil_fixed'"},
      {"renamed landmark", replaced(tx, "<joint name=\"index_finger_pip\"", "<joint name=\"index_finger_pip2\""),
       "URDF missing landmark joint 'index_finger_pip'"},
      {"renamed tip", replaced(tx, "<joint name=\"thumb_tip_fixed\"", "<joint name=\"thumb_tip_moved\""),
       "URDF missing joint 'thumb_tip_fixed'"},
      {"six movable joints", sixth, "finger chain has 6 DOF, maximum supported is 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // After the inverse reroot the wrist-base text loads again.
  EXPECT_TRUE(load(*reroot_to_tx_base(*reroot_to_wrist_base(tx))).has_value());

  auto missing = load_hand_chains(dir_.path() / "absent.urdf");
  ASSERT_FALSE(missing.has_value());
  // Only the start is fixed, with the path in it; the reason that follows comes from the failed
  // load.
  EXPECT_TRUE(missing.error().message().starts_with("Failed to load URDF " + (dir_.path() / "absent.urdf").string() + ": "));
  auto broken = load("<robot name=\"x\"><link name=\"a\"/><joint name=\"j\" type=\"fixed\"><parent link=\"a\"/>"
                     "<child link=\"b\"/></joint></robot>");
  ASSERT_FALSE(broken.has_value());
  // The joint names a child link that the text never defines. The parser's reason must survive in
  // the message that load_hand_chains returns.
  EXPECT_NE(broken.error().message().find("child link 'b' of joint 'j' does not exist"), std::string::npos);
}

// Five thumb values, then the four finger values once per finger: 5 + 4 * 4 = 21. Entry 5 is
// finger[0] = 0.26, and entry 20 is finger[15 % 4] = finger[3] = 0.17.
TEST(FlatTheta21, RepeatsTheFingerValues) {
  const std::vector<double> thumb = {0, 0.26, 0, 0.35, 0.17}, finger = {0.26, 0, 0.35, 0.17};
  const auto flat = flat_theta_21(thumb, finger);
  ASSERT_EQ(flat.size(), 21u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(flat[i], thumb[i]);
  for (std::size_t i = 5; i < 21; ++i) EXPECT_EQ(flat[i], finger[(i - 5) % 4]);
}

}  // namespace
}  // namespace chain_test
}  // namespace zarn::gauge
