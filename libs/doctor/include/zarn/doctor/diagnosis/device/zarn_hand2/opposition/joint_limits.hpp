#pragma once
// The ZH2 joint-position bounds the thumb-opposition check commands within, one table per hand side. Each
// joint's range holds every preset, initial and park posture of the check with 0.35 rad to spare. Header-only
// constants, so that the simulator can hold its joints to the same table without linking the doctor.

#include <algorithm>
#include <array>
#include <cstddef>

namespace zarn::doctor::opposition {

struct JointLimit {
  double lower;
  double upper;
};
using JointLimitTable = std::array<JointLimit, 20>;

// Joint angles mirror with the hand, so both sides share the values; each side keeps its own table.
inline constexpr JointLimitTable kLeftJointLimits{{
    {-0.650, 1.505}, {-1.026, 0.900}, {-0.350, 1.700}, {-1.038, 1.027},  // thumb
    {-0.350, 1.657}, {-0.797, 0.630}, {-0.350, 1.750}, {-0.370, 1.459},  // index
    {-0.350, 1.519}, {-0.781, 0.717}, {-0.350, 1.526}, {-0.350, 0.616},  // middle
    {-0.350, 1.409}, {-0.888, 0.630}, {-0.350, 1.144}, {-0.350, 0.587},  // ring
    {-0.350, 1.018}, {-0.855, 0.630}, {-0.350, 1.817}, {-1.210, 0.350},  // little
}};
inline constexpr JointLimitTable kRightJointLimits = kLeftJointLimits;

constexpr const JointLimitTable& joint_limits(bool right) { return right ? kRightJointLimits : kLeftJointLimits; }

constexpr double clamp_to_limit(const JointLimitTable& table, std::size_t joint, double position) {
  return std::clamp(position, table[joint].lower, table[joint].upper);
}

}  // namespace zarn::doctor::opposition
