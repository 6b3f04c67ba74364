/*
 * Fixes the two text forms of the library's error type: the display text for users and the debug
 * form that names the variant and its fields. Other tests and callers compare these texts, so a
 * change in wording shows up here first.
 */
#include "zarn/tactile_calibrator/error.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace zarn::tactile_calibrator {
namespace error_test {  // its own names in the unity unit it shares
namespace {

using E = TactileCalibratorError;

TEST(TactileCalibratorError, DisplayTexts) {
  // The expected system texts below come from strerror, because their wording depends on the C
  // library.
  const auto denied = std::make_error_code(std::errc::permission_denied);
  const struct {
    E error;
    std::string text;
  } cases[] = {
      {E::invalid_bag("t len 3 != frames 4"), "invalid calibration bag: t len 3 != frames 4"},
      {E::model_load("/d", "contact.json present but a data file is missing (fail closed)"),
       "contact model load failed at /d: contact.json present but a data file is missing (fail closed)"},
      {E::model_parse("open NPZ: x"), "model parse: open NPZ: x"},
      {E::unsupported("v2"), "unsupported: v2"},
      {E::contract("state_std length 39 != 40"), "contract violation: state_std length 39 != 40"},
      {E::train("no bags provided"), "training failed: no bags provided"},
      {E::training_cancelled(), "training cancelled"},
      {E::io_error(denied), std::strerror(EACCES)},
      {E::io_ctx("inspect /d/contact.npz", denied), std::string("inspect /d/contact.npz: ") + std::strerror(EACCES)},
  };
  // The kind's name is added to a failure because the table has no label of its own.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << debug_name(c.error.kind);
}

TEST(TactileCalibratorError, DebugFormsNameTheVariantAndFields) {
  // Quotes inside a message are escaped, so the end of the field stays clear.
  EXPECT_EQ(E::model_parse("x \"y\"").debug(), R"(ModelParse("x \"y\""))");
  EXPECT_EQ(E::training_cancelled().debug(), "TrainingCancelled");
  EXPECT_EQ(E::model_load("/d", "r").debug(), R"(ModelLoad { path: "/d", reason: "r" })");
  const auto ctx = E::io_ctx("inspect /d", std::make_error_code(std::errc::no_such_file_or_directory)).debug();
  // Code 2 is ENOENT. Only the start is compared, as the rest holds the system's own text.
  EXPECT_TRUE(ctx.starts_with(R"(IoCtx { context: "inspect /d", source: Os { code: 2, )")) << ctx;
}

TEST(TactileCalibratorError, ModelLoadKeepsThePathAsAPath) {
  const auto e = E::model_load(std::filesystem::path("/a") / "b", "r");
  // The path is kept as a field of its own, so a caller need not cut it out of the display text.
  EXPECT_EQ(e.path, std::filesystem::path("/a/b"));
  EXPECT_EQ(e.display(), "contact model load failed at /a/b: r");
}

}  // namespace
}  // namespace error_test
}  // namespace zarn::tactile_calibrator
