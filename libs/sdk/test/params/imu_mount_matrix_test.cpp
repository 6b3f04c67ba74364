/*
 * Checks the conversion between a 3x3 matrix and its TOML form, a flat array of nine numbers in
 * row order. Small documents are parsed and the node under "m" goes to the reader, which must give
 * no matrix for any other shape or element type; the writer's output is printed as text and read
 * back through the same path.
 */
#include "params/imu_mount_matrix.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <toml++/toml.h>

namespace zarn::sdk::params {
namespace imu_mount_matrix_test {  // its own names in the unity unit it shares
namespace {

constexpr Matrix3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// For a document without "m" the lookup gives a null node, the case that "other = 1" covers.
std::optional<Matrix3> read(std::string_view toml_text) {
  const toml::table doc = toml::parse(toml_text);
  return imu_mount_matrix_from_value(doc.get("m"));
}

TEST(ImuMountMatrix, StoredForms) {
  EXPECT_EQ(read("m = [1, 0, 0, 0, 1, 0, 0, 0, 1]"), kIdentity);
  EXPECT_EQ(read("m = [1.0, 0, 0, 0, 1, 0.0, 0, 0, 1]"), kIdentity);
  EXPECT_EQ(read("m = [1, 2, 3, 4, 5, 6, 7, 8, 9.5]"), (Matrix3{{{1, 2, 3}, {4, 5, 6}, {7, 8, 9.5}}}));
  for (const char* none : {"m = [1, 0, 0, 0, 1, 0, 0, 0]", "m = [1, 0, 0, 0, 1, 0, 0, 0, 1, 0]",
                           "m = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]", "m = [1, 0, 0, 0, 1, 0, 0, 0, 'x']",
                           "m = { a = 1 }", "m = 1", "other = 1", "m = [1, 0, 0, 0, true, 0, 0, 0, 1]"}) {
    EXPECT_EQ(read(none), std::nullopt) << none;
  }
  EXPECT_EQ(imu_mount_matrix_from_value(nullptr), std::nullopt);
}

TEST(ImuMountMatrix, WrittenAsFloatsAndReadBack) {
  toml::table doc;
  doc.insert("m", imu_mount_matrix_to_value(kIdentity));
  std::ostringstream text;
  text << doc;
  EXPECT_NE(text.str().find("1.0"), std::string::npos) << text.str();
  // An integer element would print as "1,", while a float prints as "1.0,", which does not contain
  // that text.
  EXPECT_EQ(text.str().find("1,"), std::string::npos) << text.str();
  EXPECT_EQ(read(text.str()), kIdentity);
}

}  // namespace
}  // namespace imu_mount_matrix_test
}  // namespace zarn::sdk::params
