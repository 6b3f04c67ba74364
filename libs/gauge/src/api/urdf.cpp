/*
 * Rewrites URDF text in two ways while leaving the rest of the document as it was. build_urdf
 * streams a template through a tokenizer and swaps in origins and cylinder lengths that
 * override_tables derives from a hand model. The reroot functions reverse one fixed joint, so that
 * its child link becomes the parent, by parsing the text for the joint's pose and then cutting and
 * pasting the affected blocks. Both paths write numbers through format_number, so their output has
 * one number format.
 */
#include "zarn/gauge/api/urdf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

#include "embedded.hpp"
#include "finger_names.hpp"
#include "format.hpp"
#include "xml_tokenizer.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"

namespace zarn::gauge {
namespace {

// An empty member means that the template's own attribute is kept; origin_element applies this to
// each attribute separately.
struct JointOriginOverride {
  std::optional<Triple3> xyz;
  std::optional<Triple3> rpy;
};

struct VisualOverride {
  std::optional<Triple3> xyz;
  std::optional<Triple3> rpy;
  std::optional<double> length;
};

using VisualKey = std::pair<std::string, std::string>;  // link, visual

constexpr std::array<std::string_view, 3> kSegments = {"proximal", "middle", "distal"};

// The hand model holds millimetres, while URDF lengths are in metres.
Triple3 metres(const Vec3& mm) { return {mm.x() / 1000.0, mm.y() / 1000.0, mm.z() / 1000.0}; }
Triple3 triple(const Vec3& v) { return {v.x(), v.y(), v.z()}; }
constexpr Triple3 kZero3 = {0.0, 0.0, 0.0};

std::string str(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// The rotation that turns the z axis onto u by the shortest arc, as roll/pitch/yaw.
Vec3 palm_line_rpy(const Vec3& u) {
  // Written out component by component so that a zero u_y gives +0 entries (and a yaw of +pi).
  const Vec3 a(0.0 * u.z() - u.y(), u.x() - 0.0 * u.z(), 0.0 * u.y() - 0.0 * u.x());
  // Rounding can leave u.z() slightly outside -1 to 1, where acos would return NaN.
  const double angle = std::acos(std::clamp(u.z(), -1.0, 1.0));
  Mat3 r;
  // The cross product a is the rotation axis and vanishes when u is parallel to z. Below a length
  // of 2^-52 it is too small to normalise, so the two parallel cases are set directly. Otherwise
  // this is the axis-angle formula: u = (0, 1, 0) gives the axis (-1, 0, 0), 90 degrees, and a
  // third column of (0, 1, 0).
  if (a.squaredNorm() > std::ldexp(1.0, -104)) {
    const Vec3 k = a / a.norm();
    const double c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    r << c + t * k.x() * k.x(), t * k.x() * k.y() - s * k.z(), t * k.x() * k.z() + s * k.y(),  //
        t * k.x() * k.y() + s * k.z(), c + t * k.y() * k.y(), t * k.y() * k.z() - s * k.x(),   //
        t * k.x() * k.z() - s * k.y(), t * k.y() * k.z() + s * k.x(), c + t * k.z() * k.z();
  } else if (u.z() < 0.0) {
    // u points along -z, where every perpendicular axis gives a shortest arc; the half turn about
    // x is chosen.
    r << 1, 0, 0, 0, -1, 0, 0, 0, -1;
  } else {
    r.setIdentity();
  }
  return matrix_to_rpy(r);
}

struct Overrides {
  std::unordered_map<std::string, JointOriginOverride> joints;
  std::map<VisualKey, VisualOverride> visuals;
};

// Collects every replacement before streaming starts, keyed by the joint name or by the link and
// visual names. A name that the template lacks has no effect, and a template element without an
// entry stays unchanged.
Overrides override_tables(const HandModel& model) {
  Overrides o;
  auto& j = o.joints;
  j["emf_tx_to_wrist"] = {metres(model.emf_tx_pos), triple(model.emf_tx_rpy)};
  j["thumb_metacarpal_fixed"] = {metres(model.thumb.meta_pos), kZero3};
  // Keeps the template's position and clears only the rotation.
  j["thumb_cmc_rot"] = {std::nullopt, kZero3};
  for (std::size_t f = 0; f < kFingerCount; ++f) {
    const FingerModel& m = model.finger(f);
    const std::string_view long_name = kUrdfFingerNames[f];
    const std::array<double, 3> bones = {m.bones.proximal, m.bones.middle, m.bones.distal};
    // The thumb's metacarpal joint has a different name and is already entered above.
    if (f > 0) j[str(long_name, "_metacarpal_fixed")] = {metres(m.meta_pos), std::nullopt};
    for (std::size_t b = 0; b < 3; ++b) {
      // Bones run along -z from their joint, so the next joint sits at the far end and the drawn
      // cylinder is centred halfway. A 40 mm bone gives a joint origin of z = -0.04, a visual
      // origin of z = -0.02 and a length of 0.04.
      j[bone_joint_name(f, b)] = {Triple3{0.0, 0.0, -bones[b] / 1000.0}, std::nullopt};
      const std::string link = str(long_name, str("_", kSegments[b]));
      const double len = bones[b] / 1000.0;
      o.visuals[{link, link + "_line"}] = {Triple3{0.0, 0.0, -len / 2.0}, std::nullopt, len};
    }
    j[coil_joint_name(f)] = {metres(m.emf_rx_pos), triple(m.emf_rx_rpy)};

    const Vec3 v(m.meta_pos.x() / 1000.0, m.meta_pos.y() / 1000.0, m.meta_pos.z() / 1000.0);
    const double n = v.norm();
    // A metacarpal at the wrist origin has no direction to normalise, so the template's palm line
    // is left in place.
    if (n >= 1e-12) {
      const Vec3 half = v / 2.0;
      o.visuals[{"wrist", "wrist_palm_" + std::to_string(f)}] = {triple(half), triple(palm_line_rpy(v / n)), n};
    }
  }
  return o;
}

std::string attr_or(std::string_view tag, std::string_view name, std::string_view fallback) {
  auto v = attr_value(tag, name);
  return v ? *v : std::string(fallback);
}

std::string cylinder_element(std::string_view old, double length) {
  return "<cylinder radius=\"" + xml::escape(attr_or(old, "radius", "0.003")) + "\" length=\"" +
         xml::escape(format_number(length)) + "\"/>";
}

// "<link name="X"" (with the closing quote, so that emf_tx does not match emf_tx_base).
std::string link_needle(std::string_view name) { return "<link name=\"" + std::string(name) + "\""; }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string_view base_urdf() { return embedded::base_urdf_v15; }

// Adding 0.0 turns negative zero into positive zero, which would otherwise print with a minus
// sign.
std::string format_number(double v) { return fmt::fixed(v + 0.0, 10); }

std::string format_triple(const Triple3& v) {
  return format_number(v[0]) + " " + format_number(v[1]) + " " + format_number(v[2]);
}

std::optional<std::string> attr_value(std::string_view start_tag, std::string_view name) {
  return xml::attr_value(start_tag, name);
}

std::string origin_element(std::string_view old_origin, const std::optional<Triple3>& xyz,
                           const std::optional<Triple3>& rpy) {
  const std::string x = xyz ? format_triple(*xyz) : attr_or(old_origin, "xyz", "0 0 0");
  const std::string r = rpy ? format_triple(*rpy) : attr_or(old_origin, "rpy", "0 0 0");
  return "<origin xyz=\"" + xml::escape(x) + "\" rpy=\"" + xml::escape(r) + "\"/>";
}

std::expected<std::string, Error> build_urdf(std::string_view tmpl, const HandModel& model) {
  const Overrides tables = override_tables(model);
  std::string out;
  out.reserve(tmpl.size() + tmpl.size() / 8);
  // The names of the elements that enclose the current token. They are empty outside such an
  // element or when it has no name attribute, and then no override can match.
  std::optional<std::string> link, joint, visual;
  bool in_geometry = false;

  xml::Tokenizer tokens(tmpl);
  while (true) {
    auto next = tokens.next();
    if (!next) return std::unexpected(Error("XML parse error: " + next.error()));
    if (!next->has_value()) break;
    const xml::Event& e = **next;
    using K = xml::Event::Kind;
    if (e.kind == K::Start) {
      if (e.name == "link") link = attr_value(e.raw, "name");
      else if (e.name == "joint") joint = attr_value(e.raw, "name");
      else if (e.name == "visual") visual = attr_value(e.raw, "name");
      else if (e.name == "geometry") in_geometry = true;
    } else if (e.kind == K::End) {
      if (e.name == "link") link.reset(), visual.reset();
      else if (e.name == "joint") joint.reset();
      else if (e.name == "visual") visual.reset();
      else if (e.name == "geometry") in_geometry = false;
    } else if (e.kind == K::Empty && e.name == "origin") {
      // Only self-closing origin elements are replaced; one written with a separate end tag is
      // copied as it stands. Each replacement uses continue to skip the raw copy at the end of the
      // loop, or the element would appear twice.
      if (joint && !visual) {
        if (auto it = tables.joints.find(*joint); it != tables.joints.end()) {
          out += origin_element(e.raw, it->second.xyz, it->second.rpy);
          continue;
        }
      }
      if (link && visual) {
        if (auto it = tables.visuals.find({*link, *visual}); it != tables.visuals.end()) {
          out += origin_element(e.raw, it->second.xyz, it->second.rpy);
          continue;
        }
      }
    } else if (e.kind == K::Empty && e.name == "cylinder" && in_geometry && link && visual) {
      if (auto it = tables.visuals.find({*link, *visual}); it != tables.visuals.end() && it->second.length) {
        out += cylinder_element(e.raw, *it->second.length);
        continue;
      }
    }
    out += e.raw;
  }
  std::string utf8_error;
  if (!xml::valid_utf8(out, &utf8_error)) return std::unexpected(Error("UTF-8 error: " + utf8_error));
  return out;
}

std::string RerootError::message() const {
  switch (kind_) {
    case Kind::Parse: return "URDF parse failed";
    case Kind::MissingJoint: return "missing expected joint '" + a_ + "' \u2014 input URDF is not in " + b_ + " form";
    case Kind::BlockNotFound: return "XML block boundary not found for " + a_ + " '" + b_ + "'";
  }
  return {};
}

Error RerootError::to_error() const { return source_ ? Error(message(), *source_) : Error(message()); }

// Returns a half-open range that covers the whole lines of the element, including its indentation
// and one trailing line feed. The name must be the first attribute, after one space and in double
// quotes. In "a\n  <link name="w"/>\nb" the tag starts at 4 and the result is 2 to 21.
std::optional<std::pair<std::size_t, std::size_t>> find_xml_block(std::string_view text, std::string_view tag,
                                                                  std::string_view name) {
  const std::string needle = "<" + std::string(tag) + " name=\"" + std::string(name) + "\"";
  const std::size_t p = text.find(needle);
  if (p == std::string_view::npos) return std::nullopt;
  // With p at 0, p - 1 would wrap round and search the whole text.
  const std::size_t line_feed = p == 0 ? std::string_view::npos : text.rfind('\n', p - 1);
  const std::size_t start = line_feed == std::string_view::npos ? 0 : line_feed + 1;
  const std::size_t q = text.find('>', p + needle.size());
  if (q == std::string_view::npos) return std::nullopt;
  std::size_t end = 0;
  if (text[q - 1] == '/') {
    end = q + 1;
  } else {
    const std::string closing = "</" + std::string(tag) + ">";
    const std::size_t c = text.find(closing, p);
    if (c == std::string_view::npos) return std::nullopt;
    end = c + closing.size();
  }
  if (end < text.size() && text[end] == '\n') ++end;
  return std::pair{start, end};
}

std::expected<std::string, RerootError> reroot_fixed_joint(std::string_view text, std::string_view joint,
                                                           std::string_view parent, std::string_view child,
                                                           std::string_view new_joint, std::string_view form,
                                                           std::optional<std::string_view> new_parent,
                                                           std::optional<std::string_view> new_child) {
  auto tree = read_urdf(text);
  if (!tree) return std::unexpected(RerootError::parse(std::move(tree.error())));
  const UrdfJoint* j = tree->joint(joint);
  if (j == nullptr) return std::unexpected(RerootError::missing_joint(std::string(joint), std::string(form)));
  // The joint's origin places the child in the parent's frame; the reversed joint needs the parent
  // in the child's frame. With no rotation, an offset of 0.01 becomes -0.01.
  const PoseRpy inverse = pose_inverse(j->origin_xyz, j->origin_rpy);

  using Range = std::pair<std::size_t, std::size_t>;
  std::array<Range, 3> blocks;
  const std::array<std::pair<std::string_view, std::string_view>, 3> wanted = {
      std::pair{std::string_view("link"), parent}, {"joint", joint}, {"link", child}};
  for (std::size_t i = 0; i < 3; ++i) {
    // This text search is stricter than the parser, so a document that parsed can still fail here.
    // Nothing has been changed by then.
    auto b = find_xml_block(text, wanted[i].first, wanted[i].second);
    if (!b) return std::unexpected(RerootError::block_not_found(std::string(wanted[i].first), std::string(wanted[i].second)));
    blocks[i] = *b;
  }

  std::string a(text.substr(blocks[0].first, blocks[0].second - blocks[0].first));
  // Renames only the link element itself. References from other joints are not touched, so a link
  // that gets a new name should be referenced by no joint but the reversed one.
  if (new_parent) a = replace_all(std::move(a), link_needle(parent), link_needle(*new_parent));
  std::string b(text.substr(blocks[2].first, blocks[2].second - blocks[2].first));
  if (new_child && *new_child != child) b = replace_all(std::move(b), link_needle(child), link_needle(*new_child));
  // From here the old child is the parent of the new joint, and the old parent is its child.
  const std::string_view parent_name = new_parent ? *new_parent : parent;
  const std::string_view child_name = new_child ? *new_child : child;
  const std::string new_joint_text = "  <joint name=\"" + std::string(new_joint) + "\" type=\"fixed\">\n" +
                                     "    <parent link=\"" + std::string(child_name) + "\" />\n" +
                                     "    <child link=\"" + std::string(parent_name) + "\" />\n" +
                                     "    <origin xyz=\"" + format_triple(triple(inverse.pos)) + "\" rpy=\"" +
                                     format_triple(triple(inverse.rpy)) + "\"/>\n" + "  </joint>\n";

  // The three blocks are cut out (overlapping ones as their union) and pasted back, in the new
  // order, where the first of them began.
  std::array<Range, 3> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  std::vector<Range> cuts;
  for (const Range& r : sorted) {
    // The ranges are sorted by start, so comparing with the last cut is enough: 10 to 20 and 15 to
    // 30 merge into 10 to 30, and no text is erased twice.
    if (!cuts.empty() && r.first < cuts.back().second) cuts.back().second = std::max(cuts.back().second, r.second);
    else cuts.push_back(r);
  }
  std::string out(text);
  // Erasing from the back keeps the earlier offsets valid, including the insertion point.
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) out.erase(it->first, it->second - it->first);
  out.insert(sorted[0].first, b + new_joint_text + a);
  return out;
}

// The counterpart of reroot_to_tx_base: the joint and link names it writes are those the other
// looks up, so the two sets of names must change together.
std::expected<std::string, RerootError> reroot_to_wrist_base(std::string_view text) {
  return reroot_fixed_joint(text, "emf_tx_to_wrist", "emf_tx", "wrist", "emf_tx_base_fixed", "tx-base",
                            "emf_tx_base", std::nullopt);
}

std::expected<std::string, RerootError> reroot_to_tx_base(std::string_view text) {
  return reroot_fixed_joint(text, "emf_tx_base_fixed", "wrist", "emf_tx_base", "emf_tx_to_wrist", "wrist-base",
                            std::nullopt, "emf_tx");
}

}  // namespace zarn::gauge
