/*
 * Reads joint limits in degrees from a JSON document, stores them in radians, mirrors them for the
 * other hand and derives a rest pose within them. The four fingers share one set and the thumb has
 * its own. The joint order set while reading is the one that the flip and rest tables are indexed
 * by, so all of them must change together.
 */
#include "zarn/gauge/algo/joint_limits.hpp"

#include <algorithm>
#include <cmath>
#include <zarn/nlohmann_json.hpp>
#include <string>

#include "contract.hpp"
#include "embedded.hpp"
#include "scalar_math.hpp"

namespace zarn::gauge {
namespace {

// Already in radians, 45 degrees either way, unlike the values in the document.
constexpr JointLimit kDefaultCmcRot = {-0.7853981633974483, 0.7853981633974483};

constexpr std::array<const char*, 4> kFourFingerJoints = {"mcp_flex", "mcp_abd", "pip", "dip"};
constexpr std::array<const char*, 4> kThumbJointsAfterRot = {"cmc_flex", "cmc_abd", "mcp", "ip"};

double degrees_member(const nlohmann::json& joint, const char* key, const std::string& where) {
  const auto it = joint.find(key);
  // The test for end must come first, since it guards the access through the iterator. Integers
  // pass as numbers too.
  GAUGE_EXPECT(it != joint.end() && it->is_number(), "joint limit document: " + where + "." + key + " is not a number");
  const double v = it->get<double>();
  GAUGE_EXPECT(std::isfinite(v), "joint limit document: " + where + "." + key + " is not finite");
  return v * kDegToRad;
}

JointLimit limit_member(const nlohmann::json& group, const char* group_name, const char* name) {
  const std::string where = std::string(group_name) + "." + name;
  const auto it = group.find(name);
  GAUGE_EXPECT(it != group.end() && it->is_object(), "joint limit document: " + where + " is missing");
  return {degrees_member(*it, "lower", where), degrees_member(*it, "upper", where)};
}

// Returns a reference into the document, which must outlive its use.
const nlohmann::json& group_member(const nlohmann::json& document, const char* name) {
  GAUGE_EXPECT(document.is_object(), "joint limit document is not an object");
  const auto it = document.find(name);
  GAUGE_EXPECT(it != document.end() && it->is_object(), std::string("joint limit document: ") + name + " is missing");
  return *it;
}

// Joints that turn the other way in a left hand: rotation and flexion (about x or z axes).
constexpr std::array<bool, 5> kThumbFlipped = {true, true, false, true, true};
constexpr std::array<bool, 4> kFingerFlipped = {true, false, true, true};

constexpr std::array<double, 5> kThumbRest = {0.0, 0.26, 0.0, 0.35, 0.17};
constexpr std::array<double, 4> kFingerRest = {0.26, 0.0, 0.35, 0.17};

}  // namespace

JointLimits joint_limits_from_json(const nlohmann::json& document) {
  const nlohmann::json& four = group_member(document, "four_finger");
  std::vector<JointLimit> finger;
  for (const char* name : kFourFingerJoints) finger.push_back(limit_member(four, "four_finger", name));

  const nlohmann::json& thumb_group = group_member(document, "thumb");
  std::vector<JointLimit> thumb;
  // Only a missing cmc_rot falls back to the default; one that is present but malformed still
  // fails. It has to go in first, because the thumb tables count it as joint 0.
  thumb.push_back(thumb_group.contains("cmc_rot") ? limit_member(thumb_group, "thumb", "cmc_rot") : kDefaultCmcRot);
  for (const char* name : kThumbJointsAfterRot) thumb.push_back(limit_member(thumb_group, "thumb", name));

  JointLimits out;
  out.fingers[0] = std::move(thumb);
  for (std::size_t f = 1; f < kFingerCount; ++f) out.fingers[f] = finger;
  return out;
}

JointLimits default_joint_limits() {
  // The parsed document is a temporary, which is enough because the result holds only numbers.
  return joint_limits_from_json(nlohmann::json::parse(embedded::joint_limits));
}

JointLimits mirror_joint_limits(const JointLimits& limits) {
  JointLimits out = limits;
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    for (std::size_t j = 0; j < out.fingers[f].size(); ++j) {
      const bool flipped = f == 0 ? j < kThumbFlipped.size() && kThumbFlipped[j]
                                  : j < kFingerFlipped.size() && kFingerFlipped[j];
      // Negating a range swaps its ends: -10 to 90 becomes -90 to 10, which keeps lower <= upper.
      // Mirroring twice gives the original limits back. Joints beyond the flip tables keep their
      // range.
      if (flipped) out.fingers[f][j] = {-limits.fingers[f][j].upper, -limits.fingers[f][j].lower};
    }
  }
  return out;
}

std::vector<double> rest_pose(std::size_t finger, const JointLimits& limits, std::size_t joint_count) {
  GAUGE_EXPECT(finger < kFingerCount, "finger index out of range");
  const std::span<const double> tmpl = finger == 0 ? std::span<const double>(kThumbRest) : std::span<const double>(kFingerRest);
  const std::vector<JointLimit>& pairs = limits.fingers[finger];
  std::vector<double> out(joint_count);
  for (std::size_t i = 0; i < joint_count; ++i) {
    // Joints beyond the template start at 0, and those beyond the limits are not clamped.
    double b = i < tmpl.size() ? tmpl[i] : 0.0;
    if (i < pairs.size()) {
      const auto [lo, hi] = pairs[i];
      // std::clamp needs lo <= hi, so a reversed or NaN pair is refused first.
      GAUGE_EXPECT(!std::isnan(lo) && !std::isnan(hi) && lo <= hi, "joint limit pair breaks lower <= upper");
      // A limit range on the negative side (a mirrored joint) takes the template angle mirrored.
      if (std::abs(b) >= 1e-12 && (lo + hi) / 2.0 < 0.0 && -b >= lo && -b <= hi) b = -b;
      // With limits of -1.57 to 0.17, a template angle of 0.26 has become -0.26 by now and stays;
      // unmirrored, it would have been clamped to 0.17.
      b = std::clamp(b, lo, hi);
    }
    out[i] = b;
  }
  return out;
}

}  // namespace zarn::gauge
