#pragma once
// Edits of a URDF text for tests that need a model with one fault: one joint's element changed by a regular
// expression, and an attribute read back out of it.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "zarn/gauge/api/urdf.hpp"

namespace zarn::sdk::test {

inline std::string edit_joint(std::string text, std::string_view joint, const std::string& pattern,
                              const std::string& to) {
  auto block = gauge::find_xml_block(text, "joint", joint);
  EXPECT_TRUE(block) << joint;
  if (!block) return text;
  const std::string old = text.substr(block->first, block->second - block->first);
  const std::string changed = std::regex_replace(old, std::regex(pattern), to, std::regex_constants::format_first_only);
  EXPECT_NE(old, changed) << joint << ": " << pattern;
  return text.replace(block->first, block->second - block->first, changed);
}

// The first capture of `pattern` in the joint's element.
inline std::string joint_attribute(const std::string& text, std::string_view joint, const std::string& pattern) {
  auto block = gauge::find_xml_block(text, "joint", joint);
  EXPECT_TRUE(block) << joint;
  if (!block) return {};
  std::smatch m;
  const std::string s = text.substr(block->first, block->second - block->first);
  EXPECT_TRUE(std::regex_search(s, m, std::regex(pattern))) << joint << ": " << pattern;
  return m.size() > 1 ? std::string(m[1]) : std::string();
}

inline std::string joint_child(const std::string& text, std::string_view joint) {
  return joint_attribute(text, joint, R"re(<child link="([^"]*)")re");
}

}  // namespace zarn::sdk::test
