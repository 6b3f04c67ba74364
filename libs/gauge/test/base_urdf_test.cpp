// The built-in base description, read back by an independent XML reader and checked against the
// tables it was written from.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <map>
#include <string>
#include <vector>

#include "zarn/gauge/algo/skeleton.hpp"
#include "zarn/gauge/api/urdf.hpp"

namespace zarn::gauge {
namespace base_urdf_test {  // its own names in the unity unit it shares
namespace {

using tinyxml2::XMLElement;

// Parses the description afresh for each test. The maps hold pointers into `doc`, so they are
// valid only as long as this object lives.
struct BaseUrdfDoc {
  tinyxml2::XMLDocument doc;
  std::map<std::string, const XMLElement*> links, joints;
  // Keeps repeated names, which the maps would fold into one entry with the last element winning.
  std::vector<std::string> order;  // "link X" / "joint X" of the top-level elements

  BaseUrdfDoc() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor. The size is passed since a string_view need not end in a zero byte.
    EXPECT_EQ(doc.Parse(base_urdf().data(), base_urdf().size()), tinyxml2::XML_SUCCESS);
    for (const XMLElement* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
      const std::string name = e->Attribute("name");
      (std::string(e->Name()) == "link" ? links : joints)[name] = e;
      order.push_back(std::string(e->Name()) + " " + name);
    }
  }
};

// Reads an attribute of the first child with that tag. A null element, a missing child and a
// missing attribute all give "(none)", which the tables use to say that something must be absent.
const char* attr(const XMLElement* e, const char* child, const char* name) {
  const XMLElement* c = e ? e->FirstChildElement(child) : nullptr;
  return c && c->Attribute(name) ? c->Attribute(name) : "(none)";
}

// kLong, kShort and kColour run in parallel, one entry per finger with the thumb at 0. Chain links
// and joints are named from kLong, the coils and contact points from kShort: "index_finger_tip"
// but "index_rx_coil".
const std::vector<std::string> kLong = {"thumb", "index_finger", "middle_finger", "ring_finger", "pinky"};
const std::vector<std::string> kShort = {"thumb", "index", "middle", "ring", "pinky"};
const std::vector<std::string> kColour = {"0.8 0.2 0.2 1", "0.2 0.8 0.2 1", "0.2 0.2 0.8 1", "0.9 0.6 0.1 1",
                                          "0.7 0.2 0.8 1"};

// Links of one finger from the palm outwards. The thumb has seven, one more than the others
// because of its extra rotation link; in both shapes the last four are proximal, middle, distal
// and tip.
std::vector<std::string> chain_links(std::size_t f) {
  const std::string& F = kLong[f];
  if (f == 0) {
    return {"thumb_metacarpal", "thumb_proximal_rot", "thumb_proximal_abd", "thumb_proximal", "thumb_middle",
            "thumb_distal", "thumb_tip"};
  }
  return {F + "_metacarpal", F + "_proximal_abd", F + "_proximal", F + "_middle", F + "_distal", F + "_tip"};
}

// The last link of chain_links(f), the parent of the finger's coil and contact point joints.
std::string tip(std::size_t f) { return f == 0 ? "thumb_tip" : kLong[f] + "_tip"; }

// Pins the text byte for byte where a parser would see no difference: total size, header, quoting,
// line ends and no newline after the closing tag.
TEST(BaseUrdf, TextFrame) {
  const std::string_view t = base_urdf();
  EXPECT_EQ(t.size(), 36261u);
  EXPECT_TRUE(t.starts_with("<?xml version='1.0' encoding='utf-8'?>\n<robot name=\"right_hand\">\n"));
  EXPECT_TRUE(t.ends_with("\n</robot>"));
  EXPECT_EQ(t.find('\r'), std::string_view::npos);
  // Every element without content closes with a blank and "/>".
  std::size_t self_closing = 0;
  for (std::size_t at = t.find("/>"); at != std::string_view::npos; at = t.find("/>", at + 1)) {
    EXPECT_EQ(t[at - 1], ' ') << "at byte " << at;
    ++self_closing;
  }
  // Agrees with the tables below. The 21 revolute joints have 5 such children and the 26 fixed
  // ones 3, which makes 183. The 78 visuals have a shape and a colour each, 156, and 45 of them an
  // origin, together 201.
  EXPECT_EQ(self_closing, 384u);
}

// Links and joints alternate: each link after the first two is followed by the joint that attaches
// it to its parent.
TEST(BaseUrdf, TopLevelOrder) {
  BaseUrdfDoc d;
  std::vector<std::string> want = {"link emf_tx", "joint emf_tx_to_wrist", "link wrist"};
  // The first row holds the thumb's full joint names, the second the suffixes for the other
  // fingers. Entry k belongs to link k of chain_links, so for f = 1 and k = 3 the pair is
  // "index_finger_middle" and "index_finger_pip".
  const std::vector<std::vector<std::string>> chain_joints = {
      {"thumb_metacarpal_fixed", "thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip",
       "thumb_tip_fixed"},
      {"_metacarpal_fixed", "_mcp_flex", "_mcp_abd", "_pip", "_dip", "_tip_fixed"}};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto links = chain_links(f);
    for (std::size_t k = 0; k < links.size(); ++k) {
      want.push_back("link " + links[k]);
      want.push_back("joint " + (f == 0 ? chain_joints[0][k] : kLong[f] + chain_joints[1][k]));
    }
  }
  // The coils of all fingers come first, then the two contact points finger by finger, hence two
  // separate loops.
  for (const auto& s : kShort) want.insert(want.end(), {"link " + s + "_rx_coil", "joint " + s + "_rx_coil_fixed"});
  for (const auto& s : kShort) {
    for (const char* kind : {"_fingerpad_cp", "_fingertip_cp"}) {
      want.insert(want.end(), {"link " + s + kind, "joint " + s + kind + "_fixed"});
    }
  }
  EXPECT_EQ(d.order, want);
  // 2 base links, 7 for the thumb, 4 times 6 for the fingers, 5 coils and 10 contact points. A
  // tree has one joint fewer than links, so 47.
  EXPECT_EQ(d.links.size(), 48u);
  EXPECT_EQ(d.joints.size(), 47u);
}

struct JointRow {
  std::string name, parent, child, type, axis, xyz, rpy;
};

std::vector<JointRow> joint_table() {
  std::vector<JointRow> rows = {
      {"emf_tx_to_wrist", "emf_tx", "wrist", "fixed", "", "0.0000000000 0.0300000000 0.0450000000",
       "0.0000000000 0.0000000000 0.0000000000"},
      {"thumb_metacarpal_fixed", "wrist", "thumb_metacarpal", "fixed", "", "0.0400000000 0.0000000000 -0.0290000000",
       "0.0000000000 -0.0610865238 0.0000000000"},
      {"thumb_cmc_rot", "thumb_metacarpal", "thumb_proximal_rot", "revolute", "0 0 1", "0 0 0",
       "0.0000000000 0.0000000000 0.7853981634"},
      {"thumb_cmc_flex", "thumb_proximal_rot", "thumb_proximal_abd", "revolute", "1 0 0", "0 0 0", ""},
      {"thumb_cmc_abd", "thumb_proximal_abd", "thumb_proximal", "revolute", "0 1 0", "0 0 0", ""},
      {"thumb_mcp", "thumb_proximal", "thumb_middle", "revolute", "1 0 0", "0.0000000000 0.0000000000 -0.0400000000", ""},
      {"thumb_ip", "thumb_middle", "thumb_distal", "revolute", "1 0 0", "0.0000000000 0.0000000000 -0.0340000000", ""},
      {"thumb_tip_fixed", "thumb_distal", "thumb_tip", "fixed", "", "0.0000000000 0.0000000000 -0.0250000000", ""},
  };
  // One row per finger after the thumb: the full position of the metacarpal, then only the z
  // offsets of the pip, dip and tip joints, whose x and y are zero.
  const std::vector<std::vector<std::string>> fingers = {
      {"0.0250000000 -0.0004250474 -0.0760000000", "-0.0441000000", "-0.0228000000", "-0.0210000000"},
      {"0.0050000000 -0.0004322340 -0.0790000000", "-0.0455000000", "-0.0260000000", "-0.0225000000"},
      {"-0.0130000000 -0.0004904035 -0.0700000000", "-0.0457000000", "-0.0260000000", "-0.0218000000"},
      {"-0.0330000000 -0.0005110676 -0.0620000000", "-0.0330000000", "-0.0180000000", "-0.0210000000"}};
  const std::string zero3 = "0.0000000000 0.0000000000 0.0000000000";
  for (std::size_t i = 0; i < 4; ++i) {
    // The thumb has rows of its own above, so row i here is finger i + 1.
    const std::string& F = kLong[i + 1];
    const auto& v = fingers[i];
    const std::string z = "0.0000000000 0.0000000000 ";
    rows.push_back({F + "_metacarpal_fixed", "wrist", F + "_metacarpal", "fixed", "", v[0], zero3});
    rows.push_back({F + "_mcp_flex", F + "_metacarpal", F + "_proximal_abd", "revolute", "1 0 0", "0 0 0", ""});
    rows.push_back({F + "_mcp_abd", F + "_proximal_abd", F + "_proximal", "revolute", "0 1 0", "0 0 0.0000000000", ""});
    rows.push_back({F + "_pip", F + "_proximal", F + "_middle", "revolute", "1 0 0", z + v[1], ""});
    rows.push_back({F + "_dip", F + "_middle", F + "_distal", "revolute", "1 0 0", z + v[2], ""});
    rows.push_back({F + "_tip_fixed", F + "_distal", F + "_tip", "fixed", "", z + v[3], ""});
  }
  for (std::size_t f = 0; f < 5; ++f) {
    const std::string& s = kShort[f];
    rows.push_back({s + "_rx_coil_fixed", tip(f), s + "_rx_coil", "fixed", "", "0.0000000000 -0.0050000000 0.0050000000", ""});
    rows.push_back({s + "_fingerpad_cp_fixed", tip(f), s + "_fingerpad_cp", "fixed", "",
                    "0.0000000000 0.0050000000 0.0020000000", zero3});
    rows.push_back({s + "_fingertip_cp_fixed", tip(f), s + "_fingertip_cp", "fixed", "",
                    "0.0000000000 0.0020000000 -0.0020000000", zero3});
  }
  return rows;
}

// Checks every joint against its row, including which children it has and in what order. Together
// with the row count and the joint count in TopLevelOrder, this leaves no joint unchecked.
TEST(BaseUrdf, Joints) {
  BaseUrdfDoc d;
  const auto rows = joint_table();
  EXPECT_EQ(rows.size(), 47u);
  for (const JointRow& r : rows) {
    SCOPED_TRACE(r.name);
    // operator[] adds a null entry for an unknown name, which the assertion then reports; the
    // lookup itself does not fail.
    const XMLElement* j = d.joints[r.name];
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(j->Attribute("type"), r.type.c_str());
    EXPECT_STREQ(attr(j, "parent", "link"), r.parent.c_str());
    EXPECT_STREQ(attr(j, "child", "link"), r.child.c_str());
    EXPECT_STREQ(attr(j, "origin", "xyz"), r.xyz.c_str());
    EXPECT_STREQ(attr(j, "origin", "rpy"), r.rpy.empty() ? "(none)" : r.rpy.c_str());
    std::vector<std::string> children;
    for (const XMLElement* c = j->FirstChildElement(); c; c = c->NextSiblingElement()) children.push_back(c->Name());
    // A fixed joint must have neither axis nor limit, so the exact list of children differs by
    // type.
    if (r.type == "revolute") {
      EXPECT_EQ(children, (std::vector<std::string>{"parent", "child", "origin", "axis", "limit"}));
      EXPECT_STREQ(attr(j, "axis", "xyz"), r.axis.c_str());
      const XMLElement* limit = j->FirstChildElement("limit");
      std::vector<std::string> attrs;
      for (const tinyxml2::XMLAttribute* a = limit->FirstAttribute(); a; a = a->Next()) {
        attrs.push_back(std::string(a->Name()) + "=" + a->Value());
      }
      // Attributes are collected in document order, so a swapped pair fails as well as a changed
      // value. All revolute joints share these limits.
      EXPECT_EQ(attrs, (std::vector<std::string>{"lower=-3.1415926536", "upper=3.1415926536", "effort=1.0", "velocity=1.0"}));
    } else {
      EXPECT_EQ(children, (std::vector<std::string>{"parent", "child", "origin"}));
    }
  }
}

// `size_attrs` joins the shape's attributes as name=value with blanks between them, in document
// order. "(none)" in `xyz` and `rpy` stands for a visual without an origin.
struct VisualRow {
  std::string link, name, xyz, rpy, geometry, size_attrs, material, rgba;
};

// Rows of the same link must stand in the order of its visuals, because Visuals builds the
// expected name list from them.
std::vector<VisualRow> visual_table() {
  std::vector<VisualRow> rows = {
      {"emf_tx", "emf_tx_body", "(none)", "(none)", "box", "size=0.020 0.005 0.021", "emf_tx_mat", "0.82 0.47 0.47 0.85"},
      {"wrist", "wrist_dot", "(none)", "(none)", "sphere", "radius=0.007", "wrist_mat", "0.5 0.5 0.5 1"},
  };
  // Segment lengths per finger for proximal, middle and distal. They equal the z offsets of the
  // next joints in joint_table without the sign: 0.0441 for the index finger is its pip offset.
  const std::vector<std::vector<std::string>> lengths = {{"0.0400000000", "0.0340000000", "0.0250000000"},
                                                         {"0.0441000000", "0.0228000000", "0.0210000000"},
                                                         {"0.0455000000", "0.0260000000", "0.0225000000"},
                                                         {"0.0457000000", "0.0260000000", "0.0218000000"},
                                                         {"0.0330000000", "0.0180000000", "0.0210000000"}};
  // Minus half of each length. A URDF cylinder is centred on its origin, so one of length 0.0400
  // placed at -0.0200 reaches from the link's own joint at 0 to the next one at -0.0400.
  const std::vector<std::vector<std::string>> halves = {{"-0.0200000000", "-0.0170000000", "-0.0125000000"},
                                                        {"-0.0220500000", "-0.0114000000", "-0.0105000000"},
                                                        {"-0.0227500000", "-0.0130000000", "-0.0112500000"},
                                                        {"-0.0228500000", "-0.0130000000", "-0.0109000000"},
                                                        {"-0.0165000000", "-0.0090000000", "-0.0105000000"}};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto links = chain_links(f);
    for (std::size_t k = 0; k < links.size(); ++k) {
      const std::string& L = links[k];
      rows.push_back({L, L + "_dot", "(none)", "(none)", "sphere", "radius=0.005", L + "_mat", kColour[f]});
      // Counted from the end because the thumb's chain is longer: 7 - 4 = 3 is "thumb_proximal"
      // and 6 - 4 = 2 is "index_finger_proximal". The three links from here on get a line; the tip
      // gets none.
      const std::size_t seg = links.size() - 4 + 0;  // index of the proximal link
      if (k >= seg && k < seg + 3) {
        rows.push_back({L, L + "_line", "0.0000000000 0.0000000000 " + halves[f][k - seg],
                        "0.0000000000 0.0000000000 0.0000000000", "cylinder",
                        "radius=0.0015 length=" + lengths[f][k - seg], L + "_line_mat", kColour[f]});
      }
    }
    // Added after the chain loop, so that the nail follows the dot of the tip link.
    rows.push_back({tip(f), (f == 0 ? "thumb" : kLong[f]) + "_nail", "0 -0.002 0", "-1.5707963268 0 0", "box",
                    "size=0.0056 0.009 0.0006", "nail_mat", "0.94 0.82 0.75 0.9"});
  }
  for (const std::string& s : kShort) {
    rows.push_back({s + "_rx_coil", s + "_rx_coil_body", "0 0 0", "1.5707963268 0 0", "cylinder",
                    "radius=0.003 length=0.002", s + "_rx_coil_mat", "0.82 0.47 0.47 0.85"});
    rows.push_back({s + "_rx_coil", s + "_rx_coil_winding", "0 0 0", "1.5707963268 0 0", "cylinder",
                    "radius=0.002 length=0.0004", "rx_coil_winding_mat", "0.67 0.33 0.33 1"});
    rows.push_back({s + "_fingerpad_cp", s + "_fingerpad_cp_dot", "0 0 0", "0 0 0", "sphere", "radius=0.0030000000",
                    s + "_fingerpad_cp_mat", "1 0.6 0 0.85"});
    rows.push_back({s + "_fingertip_cp", s + "_fingertip_cp_dot", "0 0 0", "0 0 0", "sphere", "radius=0.0030000000",
                    s + "_fingertip_cp_mat", "1 1 0 0.9"});
  }
  return rows;
}

// Works in both directions: each row must be found with its values, and afterwards the full name
// list of each link must match, so an additional visual fails too.
TEST(BaseUrdf, Visuals) {
  BaseUrdfDoc d;
  std::map<std::string, std::vector<std::string>> want_names;  // per link, in order
  for (const VisualRow& r : visual_table()) {
    SCOPED_TRACE(r.name);
    want_names[r.link].push_back(r.name);
    const XMLElement* link = d.links[r.link];
    ASSERT_NE(link, nullptr);
    // Looks the visual up by name, so that a wrong order is reported by the list comparison below
    // and not as wrong values here.
    const XMLElement* v = link->FirstChildElement("visual");
    while (v && r.name != v->Attribute("name")) v = v->NextSiblingElement("visual");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(attr(v, "origin", "xyz"), r.xyz.c_str());
    EXPECT_STREQ(attr(v, "origin", "rpy"), r.rpy.c_str());
    const XMLElement* g = v->FirstChildElement("geometry")->FirstChildElement();
    EXPECT_STREQ(g->Name(), r.geometry.c_str());
    std::string attrs;
    for (const tinyxml2::XMLAttribute* a = g->FirstAttribute(); a; a = a->Next()) {
      attrs += (attrs.empty() ? "" : " ") + std::string(a->Name()) + "=" + a->Value();
    }
    EXPECT_EQ(attrs, r.size_attrs);
    const XMLElement* m = v->FirstChildElement("material");
    EXPECT_STREQ(m->Attribute("name"), r.material.c_str());
    EXPECT_STREQ(m->FirstChildElement("color")->Attribute("rgba"), r.rgba.c_str());
    // The links are for display only: they carry no mass and no collision shape.
    EXPECT_EQ(link->FirstChildElement("inertial"), nullptr);
    EXPECT_EQ(link->FirstChildElement("collision"), nullptr);
  }
  // The palm lines, colour by finger; their geometry is the palm-line rule's (see BuildUrdf tests).
  for (std::size_t i = 0; i < 5; ++i) want_names["wrist"].push_back("wrist_palm_" + std::to_string(i));
  for (const auto& [link, names] : want_names) {
    std::vector<std::string> got;
    for (const XMLElement* v = d.links[link]->FirstChildElement("visual"); v; v = v->NextSiblingElement("visual")) {
      got.push_back(v->Attribute("name"));
    }
    EXPECT_EQ(got, names) << link;
  }
  // Line i carries the colour of finger i and the same radius as the finger lines. Position and
  // length are left to the next test.
  for (std::size_t i = 0; i < 5; ++i) {
    const XMLElement* v = d.links["wrist"]->FirstChildElement("visual");
    while (v && "wrist_palm_" + std::to_string(i) != v->Attribute("name")) v = v->NextSiblingElement("visual");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->FirstChildElement("material")->Attribute("name"), ("wrist_palm_" + std::to_string(i) + "_mat").c_str());
    EXPECT_STREQ(v->FirstChildElement("material")->FirstChildElement("color")->Attribute("rgba"), kColour[i].c_str());
    EXPECT_STREQ(v->FirstChildElement("geometry")->FirstChildElement("cylinder")->Attribute("radius"), "0.0015");
  }
}

// The base's palm lines are what the palm-line rule gives for the base's own metacarpal positions:
// building the base with a model of the base's own numbers changes none of their values.
TEST(BaseUrdf, PalmLinesFollowTheRule) {
  HandModel m;
  // The model is in millimetres and the description in metres: 30 and 45 here are 0.03 and 0.045
  // in the "emf_tx_to_wrist" row.
  m.emf_tx_pos = {0, 30, 45};
  // The metacarpal origins of joint_table times 1000, thumb first: -0.0004250474 becomes
  // -0.4250474.
  const Vec3 metas[] = {{40, 0, -29}, {25, -0.4250474, -76}, {5, -0.432234, -79}, {-13, -0.4904035, -70},
                        {-33, -0.5110676, -62}};
  for (std::size_t f = 0; f < 5; ++f) m.finger(f).meta_pos = metas[f];
  auto built = build_urdf(base_urdf(), m);
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(built.has_value());
  tinyxml2::XMLDocument a, b;
  a.Parse(base_urdf().data(), base_urdf().size());
  b.Parse(built->data(), built->size());
  // The wrist is the second link of the document, after "emf_tx".
  const XMLElement* va = a.RootElement()->FirstChildElement("link")->NextSiblingElement("link")->FirstChildElement("visual");
  const XMLElement* vb = b.RootElement()->FirstChildElement("link")->NextSiblingElement("link")->FirstChildElement("visual");
  int palms = 0;
  // Both lists advance together, so the visuals are compared by position and must come in the same
  // order in both documents.
  for (; va && vb; va = va->NextSiblingElement("visual"), vb = vb->NextSiblingElement("visual")) {
    if (std::string(va->Attribute("name")).starts_with("wrist_palm_")) {
      ++palms;
      EXPECT_STREQ(attr(va, "origin", "xyz"), attr(vb, "origin", "xyz"));
      EXPECT_STREQ(attr(va, "origin", "rpy"), attr(vb, "origin", "rpy"));
      EXPECT_STREQ(va->FirstChildElement("geometry")->FirstChildElement()->Attribute("length"),
                   vb->FirstChildElement("geometry")->FirstChildElement()->Attribute("length"));
    }
  }
  // Guards against passing without a comparison, as would happen if no name matched or one list
  // ended early.
  EXPECT_EQ(palms, 5);
}

}  // namespace
}  // namespace base_urdf_test
}  // namespace zarn::gauge
