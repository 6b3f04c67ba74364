// The built-in hand models read alike by our two URDF readers, by an outside reader (check_urdf), by the IK
// library, and hold the tables' kinematics.
#include "devices/zarn_glove/builtin_hand_urdf.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "log/support.hpp"
#include "zarn/gauge/algo/kinematics/chain.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/gauge/api/solve_ik.hpp"
#include "zarn/gauge/api/urdf.hpp"

namespace zarn::sdk::glove {
namespace builtin_hand_urdf_test {  // its own names in the unity unit it shares
namespace {

// Returns what the command printed. If the command cannot be started, status is left as the caller
// set it, so it has to be preset to a failing value.
std::string run(const std::string& command, int& status) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // Reads to the end of the output before closing the pipe; a command still writing to a closed
  // pipe could be cut off and report a failure.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

std::filesystem::path write_file(const std::filesystem::path& p, std::string_view text) {
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before its path is returned to a reader.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Walks from the link up to the root and puts each joint in front, so the list reads from the root
// down. It ends at the link that has no parent joint; a link that is not in the tree has to give
// an empty list.
std::vector<std::string> chain_to(const gauge::UrdfTree& t, std::string_view link) {
  std::vector<std::string> out;
  for (const gauge::UrdfJoint* j = t.parent_joint(link); j != nullptr; j = t.parent_joint(j->parent)) {
    out.insert(out.begin(), j->name);
  }
  return out;
}

TEST(BuiltinHandUrdf, BothSidesReadAlikeEverywhere) {
  sdk::log::test::TempDir dir;
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right" : "left");
    const std::string_view text = builtin_hand_urdf(right);
    const std::string robot = right ? "right_hand" : "left_hand";
    // Both readers run through the same checks, so a difference between the strict and the lenient
    // one shows up as a failure of one of them.
    for (auto read : {gauge::read_urdf, gauge::read_urdf_lenient}) {
      auto tree = read(text);
      ASSERT_TRUE(tree) << tree.error().message();
      EXPECT_EQ(tree->name, robot);
      EXPECT_EQ(tree->root, "wrist");
      EXPECT_EQ(tree->links.size(), 48u);
      // One joint fewer than links is what a tree needs: each link except the root has exactly one
      // parent joint. The count is asserted because fixed positions are indexed below.
      ASSERT_EQ(tree->joints.size(), 47u);
      EXPECT_EQ(std::ranges::count_if(tree->joints,
                                      [](const auto& j) { return j.type == gauge::UrdfJoint::Type::Revolute; }),
                21);
      // These positions pin the order of the joints, not just their presence.
      EXPECT_EQ(tree->joints.front().name, "emf_tx_base_fixed");
      EXPECT_EQ(tree->joints[7].name, "thumb_tip_fixed");
      EXPECT_EQ(tree->joints[32].name, "thumb_rx_coil_fixed");
      EXPECT_EQ(tree->joints.back().name, "pinky_fingertip_cp_fixed");
      EXPECT_EQ(chain_to(*tree, "index_finger_tip"),
                (std::vector<std::string>{"index_finger_metacarpal_fixed", "index_finger_mcp_flex",
                                          "index_finger_mcp_abd", "index_finger_pip", "index_finger_dip",
                                          "index_finger_tip_fixed"}));
      for (const auto& j : tree->joints) {
        if (j.type != gauge::UrdfJoint::Type::Revolute) continue;
        ASSERT_TRUE(j.limit);
        // Compared exactly, as doubles: a reader that went through float would lose the later
        // digits of the limit.
        EXPECT_EQ(j.limit->lower, -3.1415926536);
        EXPECT_EQ(j.limit->upper, 3.1415926536);
      }
    }
    // Starts as a failure, so a command that could not be started does not pass for a success.
    int status = -1;
    const auto file = write_file(dir.path() / (robot + ".urdf"), text);
    const std::string out = run(std::string(ZARN_CHECK_URDF) + " " + file.string() + " 2>&1", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("robot name is: " + robot), std::string::npos) << out;
    EXPECT_NE(out.find("root Link: wrist has 6 child(ren)"), std::string::npos) << out;

    auto solver = gauge::IkApiSolver::from_urdf_str(text);
    ASSERT_TRUE(solver) << solver.error().message();
    EXPECT_EQ(solver->is_left(), !right);
  }
}

TEST(BuiltinHandUrdf, LeftIndexTipAtZeroAnglesIsTheSumOfItsOrigins) {
  sdk::log::test::TempDir dir;
  // The model is rooted at the wrist, but the expected position is measured from the transmitter
  // base, so the tree is rerooted before its chains are loaded.
  auto tx_base = gauge::reroot_to_tx_base(builtin_hand_urdf(false));
  ASSERT_TRUE(tx_base) << tx_base.error().message();
  auto hand = gauge::load_hand_chains(write_file(dir.path() / "left_tx.urdf", *tx_base));
  ASSERT_TRUE(hand) << hand.error().message();
  const std::array<double, 4> zeros{};
  // Finger 1 is the index finger, and the last of its landmarks, number 3, is the tip.
  const gauge::Vec3 tip = gauge::landmark_poses(*hand, 1, zeros)[3].translation;
  // With all angles at zero the joints add no rotation, so the origins simply add up. Along z the
  // four parts give -0.1739841115. They are written with ten decimals, which leaves room for the
  // tolerance of 1e-8.
  const gauge::Vec3 want(0.0306551773, 0.0058700000, -0.0854718242 - 0.0423635892 - 0.0218157757 - 0.0243329224);
  EXPECT_LT((tip - want).norm(), 1e-8) << tip.transpose();
}

}  // namespace
}  // namespace builtin_hand_urdf_test
}  // namespace zarn::sdk::glove
