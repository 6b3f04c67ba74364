// The strict reader refuses what is not one tree; the lenient one keeps the document as written.
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::gauge {
namespace urdf_tree_test {  // its own names in the unity unit it shares
namespace {

// The explicit std::string copy is needed because a string_view cannot be added to a string with
// +.
std::string robot(std::string_view body) { return "<robot name=\"r\">" + std::string(body) + "</robot>"; }

std::string joint(std::string_view name, std::string_view parent, std::string_view child) {
  return "<joint name=\"" + std::string(name) + "\" type=\"fixed\"><parent link=\"" + std::string(parent) +
         "\"/><child link=\"" + std::string(child) + "\"/></joint>";
}

// Flattens each joint to name:parent>child in stored order, so one vector comparison covers names,
// both ends, order and repeats: two joints named j stay visible as j:a>b and j:b>c.
std::vector<std::string> joint_names(const UrdfTree& t) {
  std::vector<std::string> out;
  for (const auto& j : t.joints) out.push_back(j.name + ":" + j.parent + ">" + j.child);
  return out;
}

TEST(UrdfTree, StrictRefusesWhatLenientKeeps) {
  const std::string links = "<link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>";
  struct Case {
    std::string name;
    std::string text;
    std::string strict_error;
    std::vector<std::string> lenient_joints;
    std::string lenient_root;
  };
  // Each case breaks one rule while the rest stays valid. In the cycle case b and c are each
  // other's child, so a is still the single root and a mere count of roots would not notice the
  // loop. In the last case both links are children, hence the empty lenient root.
  const Case cases[] = {
      {"duplicate joint", robot(links + joint("j", "a", "b") + joint("j", "b", "c")), "duplicate joint 'j'",
       {"j:a>b", "j:b>c"}, "a"},
      {"cycle", robot(links + joint("j1", "b", "c") + joint("j2", "c", "b")), "cycle",
       {"j1:b>c", "j2:c>b"}, "a"},
      {"duplicate link", robot(links + "<link name=\"a\"/>" + joint("j", "a", "b")), "duplicate link 'a'",
       {"j:a>b"}, "a"},
      {"unknown link", robot(links + joint("j", "a", "zz") + joint("k", "a", "b") + joint("l", "a", "c")),
       "child link 'zz'", {"j:a>zz", "k:a>b", "l:a>c"}, "a"},
      {"every link a child", robot("<link name=\"a\"/><link name=\"b\"/>" + joint("j1", "a", "b") +
                                   joint("j2", "b", "a")),
       "no root link", {"j1:a>b", "j2:b>a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto strict = read_urdf(c.text);
    ASSERT_FALSE(strict.has_value());
    // The expected text is only a fragment, so the wording around it may change freely.
    EXPECT_NE(strict.error().message().find(c.strict_error), std::string::npos) << strict.error().message();
    auto lenient = read_urdf_lenient(c.text);
    ASSERT_TRUE(lenient.has_value()) << lenient.error().message();
    EXPECT_EQ(joint_names(*lenient), c.lenient_joints);
    EXPECT_EQ(lenient->root, c.lenient_root);
    // The name is what precedes the colon, "j" from "j:a>b". Comparing addresses shows that a
    // lookup of a repeated name yields the first joint itself, not the second one or a copy.
    EXPECT_EQ(lenient->joint(c.lenient_joints.front().substr(0, c.lenient_joints.front().find(':'))),
              &lenient->joints.front());
  }
}

TEST(UrdfTree, BothReadersRefuseBrokenXmlAndExpandNoEntities) {
  // Both functions must keep the same signature, or the braced list has no common element type.
  for (auto read : {read_urdf, read_urdf_lenient}) {
    EXPECT_FALSE(read("<robot name=\"r\"><link name=\"a\">").has_value());
    EXPECT_FALSE(read("<model/>").has_value());
    // A declared entity stays unexpanded: the name keeps the reference as written.
    auto t = read(
        "<?xml version=\"1.0\"?><!DOCTYPE robot [<!ENTITY big \"xxxxxxxxxxxxxxxx\">]>"
        "<robot name=\"r\"><link name=\"&big;\"/></robot>");
    // Refusing the document type outright passes as well; the name is checked only when a tree
    // comes back.
    if (t) {
      ASSERT_EQ(t->links.size(), 1u);
      EXPECT_EQ(t->links[0].find("xxxx"), std::string::npos) << t->links[0];
    }
  }
}

TEST(UrdfTree, MalformedVisualNumbersAreRefused) {
  for (const std::string visual : {R"(<visual><origin xyz="0 0"/><geometry><box size="1 1 1"/></geometry></visual>)",
                                   R"(<visual><geometry><mesh filename="a.stl" scale="1 x 1"/></geometry></visual>)"}) {
    // Leniency covers the shape of the tree, not numbers: two values where an origin needs three,
    // or an x among the scales, must fail even here.
    auto t = read_urdf_lenient(robot("<link name=\"a\">" + visual + "</link>"));
    ASSERT_FALSE(t.has_value()) << visual;
    EXPECT_NE(t.error().message().find("visual of link 'a'"), std::string::npos) << t.error().message();
  }
}

}  // namespace
}  // namespace urdf_tree_test
}  // namespace zarn::gauge
