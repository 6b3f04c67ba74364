/*
 * Turns URDF text into a UrdfTree of links, joints and visuals, and returns an Error for malformed
 * input. UrdfReader parses the XML, collects the links with their visuals, then the joints, and
 * finally determines the root. Strict reading also demands unique names, joints that refer to
 * declared links, and a single connected tree. Lenient reading drops those demands but still
 * rejects missing names and numbers that do not parse.
 */
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "zarn/on_demand/xml_document.hpp"

namespace zarn::gauge {
namespace {

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// The whole string must be one number: "1.5" passes, while "1.5m", " 1.5" and an empty string give
// nullopt. from_chars ignores the locale, so the decimal sign is always a point.
std::optional<double> to_double(std::string_view s) {
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "x y z" with any white space between the three numbers.
std::optional<Vec3> to_vec3(std::string_view s) {
  Vec3 out;
  int n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i >= s.size()) break;
    std::size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r')) ++j;
    auto v = to_double(s.substr(i, j - i));
    // The count is tested before out[n++] is written, so a fourth number is refused instead of
    // stored past the end. "1 2" leaves the loop with n = 2 and is refused below.
    if (!v || n == 3) return std::nullopt;
    out[n++] = *v;
    i = j;
  }
  if (n != 3) return std::nullopt;
  return out;
}

std::optional<UrdfJoint::Type> joint_type(std::string_view s) {
  using T = UrdfJoint::Type;
  // A constant table, not a static map: a runtime thread may still read a model while the process's statics are
  // destroyed at exit.
  static constexpr std::pair<std::string_view, T> kTypes[] = {{"fixed", T::Fixed},         {"revolute", T::Revolute},
                                                              {"continuous", T::Continuous}, {"prismatic", T::Prismatic},
                                                              {"floating", T::Floating},   {"planar", T::Planar}};
  for (const auto& [name, type] : kTypes) {
    if (name == s) return type;
  }
  return std::nullopt;
}

// Good for one document: the name sets fill up during read and tree_ is moved out at its end, so
// each reading function makes a new reader.
class UrdfReader {
 public:
  explicit UrdfReader(bool strict) : strict_(strict) {}

  std::expected<UrdfTree, Error> read(std::string_view text) {
    zarn::on_demand::XmlDocument doc;
    if (doc->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return fail(doc->ErrorStr());
    const tinyxml2::XMLElement* robot = doc->RootElement();
    if (robot == nullptr || std::string_view(robot->Name()) != "robot") return fail("no <robot> element");
    const char* name = robot->Attribute("name");
    if (name == nullptr) return fail("robot has no name");
    tree_.name = name;

    // Links are read before joints, whatever their order in the document, because read_joint looks
    // up parent and child names in link_names_.
    for (auto* e = robot->FirstChildElement("link"); e != nullptr; e = e->NextSiblingElement("link")) {
      const char* link = e->Attribute("name");
      if (link == nullptr) return fail("link without a name");
      // emplace stands before strict_ so that the name is recorded in both modes. In lenient
      // reading a repeated link is added to tree_.links again.
      if (!link_names_.emplace(link, tree_.links.size()).second && strict_) {
        return fail("duplicate link " + in_quotes(link));
      }
      tree_.links.emplace_back(link);
      for (auto* v = e->FirstChildElement("visual"); v != nullptr; v = v->NextSiblingElement("visual")) {
        auto visual = read_visual(*v, link);
        if (!visual) return std::unexpected(visual.error());
        tree_.visuals.push_back(std::move(*visual));
      }
    }
    for (auto* e = robot->FirstChildElement("joint"); e != nullptr; e = e->NextSiblingElement("joint")) {
      auto joint = read_joint(*e);
      if (!joint) return std::unexpected(joint.error());
      tree_.joints.push_back(std::move(*joint));
    }
    // check_tree is skipped in this mode, so a lenient tree may have several roots, a cycle or an
    // empty root name.
    if (!strict_) {
      tree_.root = lenient_root();
      return std::move(tree_);
    }
    if (auto bad = check_tree()) return std::unexpected(*bad);
    return std::move(tree_);
  }

 private:
  static std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

  // xyz and rpy of an <origin> child, when there is one; `where` names the element in messages.
  static std::optional<Error> read_origin(const tinyxml2::XMLElement& e, Vec3& xyz, Vec3& rpy, const std::string& where) {
    // A missing <origin>, or a missing attribute of it, leaves the caller's xyz or rpy as it was.
    const auto* origin = e.FirstChildElement("origin");
    if (origin == nullptr) return std::nullopt;
    for (auto [attr, out] : {std::pair{"xyz", &xyz}, std::pair{"rpy", &rpy}}) {
      if (const char* v = origin->Attribute(attr)) {
        auto parsed = to_vec3(v);
        if (!parsed) return Error(std::string("malformed origin ") + attr + " " + in_quotes(v) + where);
        *out = *parsed;
      }
    }
    return std::nullopt;
  }

  static std::expected<UrdfVisual, Error> read_visual(const tinyxml2::XMLElement& e, const char* link) {
    UrdfVisual v;
    v.link = link;
    const std::string where = " of a visual of link " + in_quotes(link);
    if (auto bad = read_origin(e, v.origin_xyz, v.origin_rpy, where)) return std::unexpected(*bad);
    const auto* geometry = e.FirstChildElement("geometry");
    // Only the first child of <geometry> counts. A visual without any shape is still kept, with
    // the geometry that UrdfVisual starts with.
    const auto* shape = geometry == nullptr ? nullptr : geometry->FirstChildElement();
    if (shape == nullptr) return v;
    using G = UrdfVisual::Geometry;
    const std::string_view kind = shape->Name();
    v.geometry = kind == "mesh" ? G::Mesh : kind == "box" ? G::Box : kind == "cylinder" ? G::Cylinder
               : kind == "sphere" ? G::Sphere : G::Other;
    if (v.geometry != G::Mesh) return v;
    if (const char* file = shape->Attribute("filename")) v.mesh_filename = file;
    if (const char* scale = shape->Attribute("scale")) {
      v.mesh_scale = to_vec3(scale);
      if (!v.mesh_scale) return fail("malformed mesh scale " + in_quotes(scale) + where);
    }
    return v;
  }

  std::expected<UrdfJoint, Error> read_joint(const tinyxml2::XMLElement& e) {
    UrdfJoint j;
    const char* name = e.Attribute("name");
    if (name == nullptr) return fail("joint without a name");
    j.name = name;
    const std::string where = " of joint " + in_quotes(j.name);
    if (!joint_names_.emplace(j.name).second && strict_) return fail("duplicate joint " + in_quotes(j.name));
    const char* type = e.Attribute("type");
    const auto t = type == nullptr ? std::nullopt : joint_type(type);
    if (!t) return fail("unknown type" + where);
    j.type = *t;
    for (auto [tag, out] : {std::pair{"parent", &j.parent}, std::pair{"child", &j.child}}) {
      const auto* el = e.FirstChildElement(tag);
      const char* link = el == nullptr ? nullptr : el->Attribute("link");
      if (link == nullptr) return fail(std::string("no ") + tag + " link" + where);
      // Lenient reading lets a joint name an undeclared link; that name then appears in joints but
      // not in links.
      if (strict_ && !link_names_.contains(link)) {
        return fail(std::string(tag) + " link " + in_quotes(link) + where + " does not exist");
      }
      *out = link;
    }
    if (auto bad = read_origin(e, j.origin_xyz, j.origin_rpy, where)) return std::unexpected(*bad);
    if (const auto* axis = e.FirstChildElement("axis")) {
      if (const char* v = axis->Attribute("xyz")) {
        auto parsed = to_vec3(v);
        if (!parsed) return fail("malformed axis " + in_quotes(v) + where);
        j.axis = *parsed;
      }
    }
    if (const auto* limit = e.FirstChildElement("limit")) {
      // Attributes left out keep the defaults of UrdfLimit, and j.limit is assigned only when the
      // element exists.
      UrdfLimit l;
      for (auto [attr, out] : {std::pair{"lower", &l.lower}, std::pair{"upper", &l.upper},
                               std::pair{"effort", &l.effort}, std::pair{"velocity", &l.velocity}}) {
        if (const char* v = limit->Attribute(attr)) {
          auto parsed = to_double(v);
          if (!parsed) return fail(std::string("malformed limit ") + attr + " " + in_quotes(v) + where);
          *out = *parsed;
        }
      }
      j.limit = l;
    }
    return j;
  }

  // One parent per link, one root, and every link reachable from it (no cycles).
  std::optional<Error> check_tree() {
    // The keys are views of strings inside tree_, so its joints and links must not change while
    // these maps are in use.
    std::map<std::string_view, const UrdfJoint*> parent_of;
    std::multimap<std::string_view, const UrdfJoint*> children;
    for (const UrdfJoint& j : tree_.joints) {
      if (!parent_of.emplace(j.child, &j).second) return Error("link " + in_quotes(j.child) + " has more than one parent joint");
      children.emplace(j.parent, &j);
    }
    // A root is a link that is no joint's child. None is found when there are no links, or when
    // every link has a parent, as in a closed ring.
    std::vector<std::string_view> roots;
    for (const std::string& l : tree_.links) {
      if (!parent_of.contains(l)) roots.push_back(l);
    }
    if (roots.empty()) return Error("no root link");
    if (roots.size() > 1) return Error("more than one root link: " + in_quotes(roots[0]) + " and " + in_quotes(roots[1]));
    tree_.root = std::string(roots[0]);
    std::size_t reached = 0;
    // The walk ends even with a cycle present: a link has at most one parent and the root has
    // none, so no link is pushed twice. With links A, B, C and joints B to C and C to B, A is the
    // only root, reached stops at 1 of 3 and the cycle is reported. The comparison relies on the
    // link names being unique, which read has already enforced.
    std::vector<std::string_view> todo{roots[0]};
    while (!todo.empty()) {
      const std::string_view link = todo.back();
      todo.pop_back();
      ++reached;
      auto [first, last] = children.equal_range(link);
      for (auto it = first; it != last; ++it) todo.push_back(it->second->child);
    }
    if (reached != tree_.links.size()) return Error("the joints do not form a tree (a cycle)");
    return std::nullopt;
  }

  // The first link in document order that is no joint's child; empty when every link is one.
  std::string lenient_root() const {
    std::set<std::string_view> children;
    for (const UrdfJoint& j : tree_.joints) children.insert(j.child);
    for (const std::string& l : tree_.links) {
      if (!children.contains(l)) return l;
    }
    return {};
  }

  bool strict_;
  UrdfTree tree_;
  std::map<std::string, std::size_t, std::less<>> link_names_;
  std::set<std::string, std::less<>> joint_names_;
};

}  // namespace

// Returns the first match in document order, which matters after lenient reading, where names can
// repeat. The pointer refers into joints, so it holds only while that vector is unchanged.
const UrdfJoint* UrdfTree::joint(std::string_view name) const {
  for (const UrdfJoint& j : joints) {
    if (j.name == name) return &j;
  }
  return nullptr;
}

// nullptr means that the link is a root or that no such link is known; the caller cannot tell
// which.
const UrdfJoint* UrdfTree::parent_joint(std::string_view link) const {
  for (const UrdfJoint& j : joints) {
    if (j.child == link) return &j;
  }
  return nullptr;
}

std::expected<UrdfTree, Error> read_urdf(std::string_view text) { return UrdfReader(true).read(text); }

std::expected<UrdfTree, Error> read_urdf_lenient(std::string_view text) { return UrdfReader(false).read(text); }

std::expected<UrdfTree, Error> read_urdf_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error("cannot open " + path.string() + ": " + std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(Error("cannot read " + path.string()));
  // The view refers to the buffer of text, which lives until this function returns. The reader
  // copies what it keeps into the tree's own strings.
  return read_urdf(text.view());
}

}  // namespace zarn::gauge
