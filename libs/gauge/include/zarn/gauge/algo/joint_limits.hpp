#pragma once
// The hand's joint limits: one built-in table for every hand (the ranges seen in all calibration
// results plus a margin), its left-hand mirror, and the rest pose derived from it. Radians.

#include <array>
#include <cstddef>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zarn/gauge/algo/hand.hpp"

namespace zarn::gauge {

struct JointLimit {
  double lower = 0.0;
  double upper = 0.0;

  friend bool operator==(const JointLimit&, const JointLimit&) = default;
};

// Per finger (thumb, index, middle, ring, pinky) the limits in the joint order of its chain:
// thumb cmc_rot, cmc_flex, cmc_abd, mcp, ip; others mcp_flex, mcp_abd, pip, dip.
struct JointLimits {
  std::array<std::vector<JointLimit>, kFingerCount> fingers;

  friend bool operator==(const JointLimits&, const JointLimits&) = default;
};

// The built-in table.
JointLimits default_joint_limits();
// A limit document in degrees: "four_finger" and "thumb" objects of {"lower", "upper"} members.
// A defective document is a defect of the program: it stops.
JointLimits joint_limits_from_json(const nlohmann::json& document);
// The left-hand form: flexion and rotation joints turn the other way, abduction joints keep theirs.
JointLimits mirror_joint_limits(const JointLimits& limits);
// The finger's rest angles, `joint_count` of them, pulled into its limits.
std::vector<double> rest_pose(std::size_t finger, const JointLimits& limits, std::size_t joint_count);

}  // namespace zarn::gauge
