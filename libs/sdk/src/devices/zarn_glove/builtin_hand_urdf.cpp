/*
 * Builds a URDF description of a left or right hand from compiled-in measurements. A side's
 * numbers are first expanded into a flat list of joint rows, and the XML is then written from that
 * list alone, one link and one joint per row. The wrist is the root link and has no row of its
 * own. Both texts are generated once and kept for the life of the process.
 */
#include "devices/zarn_glove/builtin_hand_urdf.hpp"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zarn::sdk::glove {
namespace {

using Triple = std::array<double, 3>;

// Pose of a child frame in its parent's frame, written out unchanged as a URDF origin, hence in
// metres and radians.
struct Origin {
  Triple xyz{};
  Triple rpy{};
};

// Both sides, left first.
struct SidedOrigin {
  Origin left;
  Origin right;
};

enum class Kind { Fixed, Revolute };

// One joint together with the link it introduces: child names a link that no other row has as its
// child. The axis is written for revolute joints only, so fixed rows leave it zero.
struct JointRow {
  std::string name;
  Kind kind;
  std::string parent;
  std::string child;
  Triple axis{};
  Origin origin;
};

constexpr SidedOrigin kEmfTx{{{0.0069324460, 0.0510058192, -0.0567050507}, {-0.2602074252, -0.1474555056, -0.0815365304}},
                             {{0.0019497655, -0.0480937577, -0.0545766063}, {0.3598447724, -0.2492104507, -0.0359838458}}};

// Per finger, thumb first: metacarpal offset from the wrist, then the three bone lengths along -z (the thumb's mcp,
// ip and tip; a long finger's pip, dip and tip).
struct FingerTable {
  SidedOrigin metacarpal;
  std::array<double, 3> left_bones;
  std::array<double, 3> right_bones;
  // Pose of the receiver coil relative to the finger's tip link, not to the wrist.
  SidedOrigin coil;
};

// Indexed by finger in the same order as kShort and kChain; the three must be reordered together.
// The metacarpal entries give only an offset, so their rotation stays zero.
constexpr FingerTable kFingers[5] = {
    {{{{0.0154144103, -0.0084400000, -0.0305938970}}, {{0.0138979397, 0.0084400000, -0.0275023792}}},
     {0.0385137384, 0.0404158043, 0.0363601122},
     {0.0350238953, 0.0350053132, 0.0312296438},
     {{{0.0096016093, 0.0027621713, 0.0284847884}, {-0.0308537729, 0.2863795528, 0.0689333434}},
      {{0.0077885973, -0.0031370957, 0.0290527812}, {0.0722239547, 0.1149805704, -0.1499852606}}}},
    {{{{0.0306551773, 0.0058700000, -0.0854718242}}, {{0.0294818362, -0.0058700000, -0.0812981878}}},
     {0.0423635892, 0.0218157757, 0.0243329224},
     {0.0392660243, 0.0209718798, 0.0237857863},
     {{{0.0014917510, 0.0098011899, 0.0145551442}, {0.0735561040, 0.0634298407, 0.0571956742}},
      {{0.0036079396, -0.0043239334, 0.0161255356}, {-0.1545168371, 0.0640106844, 0.0909927276}}}},
    {{{{0.0078598463, 0.0104600000, -0.0925726263}}, {{0.0072805241, -0.0104600000, -0.0859421546}}},
     {0.0486729513, 0.0272253054, 0.0284878643},
     {0.0451550463, 0.0258925348, 0.0266684770},
     {{{-0.0027966393, 0.0030518823, 0.0167084822}, {0.0715083049, -0.0395318819, 0.2190144521}},
      {{0.0014544320, -0.0081705077, 0.0143427106}, {-0.0978543889, -0.0622460711, 0.0836027539}}}},
    {{{{-0.0149444207, 0.0076650000, -0.0868296933}}, {{-0.0119978083, -0.0076650000, -0.0840579042}}},
     {0.0458190128, 0.0261223687, 0.0281405166},
     {0.0452904925, 0.0249325339, 0.0257522269},
     {{{-0.0033181193, 0.0020293243, 0.0144597567}, {0.0372604922, -0.0894641574, 0.0950493949}},
      {{-0.0048000993, -0.0075653416, 0.0184253896}, {-0.0104240305, -0.2219512227, -0.1544782011}}}},
    {{{{-0.0343835002, 0.0022690000, -0.0787054086}}, {{-0.0336471041, -0.0022690000, -0.0737075505}}},
     {0.0340362668, 0.0194690078, 0.0266149415},
     {0.0317411199, 0.0184976730, 0.0249243237},
     {{{-0.0048004467, 0.0056653846, 0.0198003419}, {0.0153226430, -0.0988814235, 0.2514235130}},
      {{-0.0048003685, -0.0076391576, 0.0198001037}, {-0.1386682903, -0.2513955589, -0.2515019841}}}},
};

// The contact points hang from the tip; the right hand's y is the left's negated.
constexpr Triple kFingerpadLeft{0, -0.005, 0.002};
constexpr Triple kFingertipLeft{0, -0.002, -0.002};

// Two naming schemes: kChain names the links and joints of the finger chain, kShort the coils and
// contact points attached to its tip. They differ for index, middle and ring.
constexpr std::array<const char*, 5> kShort = {"thumb", "index", "middle", "ring", "pinky"};
constexpr std::array<const char*, 5> kChain = {"thumb", "index_finger", "middle_finger", "ring_finger", "pinky"};
constexpr Triple kX{1, 0, 0}, kY{0, 1, 0}, kZ{0, 0, 1};

// Shared by the row that creates the tip link and the rows that hang from it, so the names cannot
// drift apart.
std::string tip_link(std::size_t f) { return std::string(kChain[f]) + "_tip"; }

// Lists a parent's row before the rows of its children. A hand has 47 rows: 1 transmitter, 7 for
// the thumb, 6 for each of the other four fingers, 5 coils and 10 contact points; 21 of them are
// revolute.
std::vector<JointRow> joint_rows(bool right) {
  const auto side = [right](const SidedOrigin& o) { return right ? o.right : o.left; };
  // Bones point down the parent's z axis: a length of 0.04 becomes the offset (0, 0, -0.04)
  // without rotation.
  const auto along = [](double length) { return Origin{{0, 0, -length}, {}}; };
  std::vector<JointRow> rows;
  rows.push_back({"emf_tx_base_fixed", Kind::Fixed, "wrist", "emf_tx_base", {}, side(kEmfTx)});
  for (std::size_t f = 0; f < 5; ++f) {
    const std::string c = kChain[f];
    const auto& t = kFingers[f];
    const auto& bones = right ? t.right_bones : t.left_bones;
    rows.push_back({c + "_metacarpal_fixed", Kind::Fixed, "wrist", c + "_metacarpal", {}, side(t.metacarpal)});
    if (f == 0) {
      // Three single-axis joints at one point stand in for the thumb's base joint. The links
      // between them have no length, and the order z, x, y decides how the three angles combine.
      rows.push_back({"thumb_cmc_rot", Kind::Revolute, "thumb_metacarpal", "thumb_proximal_rot", kZ, {}});
      rows.push_back({"thumb_cmc_flex", Kind::Revolute, "thumb_proximal_rot", "thumb_proximal_abd", kX, {}});
      rows.push_back({"thumb_cmc_abd", Kind::Revolute, "thumb_proximal_abd", "thumb_proximal", kY, {}});
      rows.push_back({"thumb_mcp", Kind::Revolute, "thumb_proximal", "thumb_middle", kX, along(bones[0])});
      rows.push_back({"thumb_ip", Kind::Revolute, "thumb_middle", "thumb_distal", kX, along(bones[1])});
    } else {
      // The knuckle is likewise split into flexion about x and then abduction about y at the same
      // origin.
      rows.push_back({c + "_mcp_flex", Kind::Revolute, c + "_metacarpal", c + "_proximal_abd", kX, {}});
      rows.push_back({c + "_mcp_abd", Kind::Revolute, c + "_proximal_abd", c + "_proximal", kY, {}});
      rows.push_back({c + "_pip", Kind::Revolute, c + "_proximal", c + "_middle", kX, along(bones[0])});
      rows.push_back({c + "_dip", Kind::Revolute, c + "_middle", c + "_distal", kX, along(bones[1])});
    }
    rows.push_back({c + "_tip_fixed", Kind::Fixed, c + "_distal", tip_link(f), {}, along(bones[2])});
  }
  // Attachments come after all five chains, so the chain and transmitter joints keep rows 0 to 31.
  for (std::size_t f = 0; f < 5; ++f) {
    const std::string s = kShort[f];
    rows.push_back({s + "_rx_coil_fixed", Kind::Fixed, tip_link(f), s + "_rx_coil", {}, side(kFingers[f].coil)});
  }
  // Mirrors the contact points: the fingertip's y of -0.002 on the left becomes 0.002 on the
  // right.
  const double y_sign = right ? -1.0 : 1.0;
  for (std::size_t f = 0; f < 5; ++f) {
    const std::string s = kShort[f];
    for (auto [name, p] : {std::pair{"_fingerpad_cp", kFingerpadLeft}, std::pair{"_fingertip_cp", kFingertipLeft}}) {
      rows.push_back({s + name + "_fixed", Kind::Fixed, tip_link(f), s + name, {}, {{p[0], y_sign * p[1], p[2]}, {}}});
    }
  }
  return rows;
}

// Adding 0.0 turns a negative zero into a positive one, which would otherwise print as
// "-0.0000000000".
std::string num(double v) { return fmt::format("{:.10f}", v + 0.0); }
std::string triple(const Triple& t) { return num(t[0]) + " " + num(t[1]) + " " + num(t[2]); }

// The display-only look of a link: a marker at its origin and a bone to each child joint that lies away from it.
std::string link_block(const std::string& name, const std::vector<JointRow>& rows) {
  std::string out = fmt::format("  <link name=\"{}\">\n", name);
  const auto visual = [&out](const std::string& vname, const std::string& origin, const std::string& geometry,
                             const char* rgba) {
    out += fmt::format("    <visual name=\"{}\">\n", vname);
    // Without an origin element the shape sits at the link's own origin, which is the URDF
    // default.
    if (!origin.empty()) out += "      " + origin + "\n";
    out += fmt::format("      <geometry>\n        {}\n      </geometry>\n", geometry);
    out += fmt::format("      <material name=\"{}_mat\">\n        <color rgba=\"{}\" />\n      </material>\n", vname,
                       rgba);
    out += "    </visual>\n";
  };
  if (name == "emf_tx_base") {
    visual(name + "_body", "", "<box size=\"0.020 0.005 0.021\" />", "0.82 0.47 0.47 0.85");
  } else if (name.ends_with("_rx_coil")) {
    visual(name + "_body", "", "<box size=\"0.006 0.006 0.003\" />", "0.30 0.55 0.85 0.9");
  } else if (name.ends_with("_cp")) {
    visual(name + "_dot", "", "<sphere radius=\"0.0015\" />", "0.95 0.85 0.20 1");
  } else {
    visual(name + "_dot", "", "<sphere radius=\"0.004\" />", "0.5 0.5 0.5 1");
  }
  int bone = 0;
  for (const JointRow& j : rows) {
    // These joints place sensors and contact points rather than bones, so no cylinder is drawn to
    // them. The metacarpal and tip joints are fixed too but do get one.
    if (j.parent != name || j.name == "emf_tx_base_fixed" || j.name.ends_with("_rx_coil_fixed") ||
        j.name.ends_with("_cp_fixed")) {
      continue;
    }
    const Triple& d = j.origin.xyz;
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Joints stacked at one point, such as thumb_cmc_flex, have no bone to draw.
    if (length < 1e-9) continue;
    // A cylinder stands along z: turn it onto the bone and centre it half way.
    const double pitch = std::atan2(std::hypot(d[0], d[1]), d[2]);
    // For a bone along d = (0, 0, -0.04), pitch is pi and yaw is atan2(0, 0) = 0; the cylinder is
    // centred at z = -0.02.
    const double yaw = std::atan2(d[1], d[0]);
    const std::string origin = fmt::format("<origin xyz=\"{}\" rpy=\"{}\" />",
                                           triple({d[0] / 2, d[1] / 2, d[2] / 2}), triple({0, pitch, yaw}));
    // The counter advances only for drawn bones, so the names have no gaps: the wrist gets
    // wrist_bone_0 to wrist_bone_4, in finger order.
    visual(fmt::format("{}_bone_{}", name, bone++), origin,
           fmt::format("<cylinder radius=\"0.0015\" length=\"{}\" />", num(length)), "0.75 0.75 0.80 1");
  }
  out += "  </link>\n";
  return out;
}

std::string joint_block(const JointRow& j) {
  std::string out = fmt::format("  <joint name=\"{}\" type=\"{}\">\n", j.name, j.kind == Kind::Fixed ? "fixed" : "revolute");
  out += fmt::format("    <parent link=\"{}\" />\n    <child link=\"{}\" />\n", j.parent, j.child);
  out += fmt::format("    <origin xyz=\"{}\" rpy=\"{}\" />\n", triple(j.origin.xyz), triple(j.origin.rpy));
  // URDF requires a limit on a revolute joint. Every joint gets the same range of plus or minus
  // pi, so these limits say nothing about the real reach of a finger.
  if (j.kind == Kind::Revolute) {
    out += fmt::format("    <axis xyz=\"{:g} {:g} {:g}\" />\n", j.axis[0], j.axis[1], j.axis[2]);
    out += "    <limit lower=\"-3.1415926536\" upper=\"3.1415926536\" effort=\"1.0\" velocity=\"1.0\" />\n";
  }
  out += "  </joint>\n";
  return out;
}

std::string generate(bool right) {
  const auto rows = joint_rows(right);
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += fmt::format("<robot name=\"{}\">\n", right ? "right_hand" : "left_hand");
  // The wrist is no row's child, so the loop below would never write it.
  out += link_block("wrist", rows);
  // Each joint follows its child link, so that the joints keep the table's order.
  for (const JointRow& j : rows) {
    out += link_block(j.child, rows);
    out += joint_block(j);
  }
  out += "</robot>\n";
  return out;
}

}  // namespace

// The first call builds both sides, whichever is asked for, and later calls only pick one.
// Initialization of function-local statics is thread-safe, so concurrent first calls are fine, and
// the returned view stays valid until the process ends.
std::string_view builtin_hand_urdf(bool is_right) {
  // Never destroyed: the process-wide hub's handlers may still be reading them while the process exits.
  static const auto* left = new std::string(generate(false));
  static const auto* right = new std::string(generate(true));
  return is_right ? *right : *left;
}

}  // namespace zarn::sdk::glove
