/*
 * Runs the parameter and topic path checks over one table of paths and compares the kind, path and
 * reason of each refusal. Both refuse an empty path and a leading '/', but accept empty parts and
 * either separator.
 */
#include "zarn/sdk/path_rules.hpp"

#include <gtest/gtest.h>

namespace zarn::sdk {
namespace path_rules_test {  // its own names in the unity unit it shares
namespace {

// Compared in full, so any change to the wording in the library must be made here too.
constexpr std::string_view kParamReason =
    "param path must not start with '/'. Use '.' to separate node levels, e.g., 'sensor.gain' instead of "
    "'/sensor/gain'.";
constexpr std::string_view kTopicReason =
    "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'.";

TEST(PathRules, Table) {
  using Check = std::expected<void, SdkError> (*)(std::string_view);
  // Both checks share one signature, so a function pointer selects the rule for each row.
  struct Case {
    Check check;
    std::string_view path;
    std::string_view reason;  // empty: valid
  };
  const Case cases[] = {
      {validate_param_path, "/sensor/gain", kParamReason},
      {validate_param_path, "/", kParamReason},
      {validate_param_path, "", "path cannot be empty"},
      {validate_param_path, "sensor/gain", ""},
      {validate_param_path, "sensor..gain. ", ""},
      {validate_topic_path, "/sensor/tactile_matrix", kTopicReason},
      {validate_topic_path, "", "path cannot be empty"},
      {validate_topic_path, "sensor.gain", ""},
      {validate_topic_path, "a//b/", ""},
  };
  for (const auto& c : cases) {
    auto r = c.check(c.path);
    SCOPED_TRACE(std::string(c.path));
    if (c.reason.empty()) {
      EXPECT_TRUE(r.has_value());
      // A valid result holds no error to look at.
      continue;
    }
    // Must stop the test here, because error() may be called only on a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SdkError::Kind::InvalidPathFormat);
    EXPECT_EQ(r.error().text, c.path);
    EXPECT_EQ(r.error().detail, c.reason);
  }
  EXPECT_EQ(validate_param_path("").error().to_string(), "Invalid path format '': path cannot be empty");
}

}  // namespace
}  // namespace path_rules_test
}  // namespace zarn::sdk
