// The calibration's error texts, where they carry a value of their own.
#include <gtest/gtest.h>

#include "execute/executors/calibrate/errors.hpp"

namespace zarn::sdk::calibrate {
namespace errors_test {  // its own names in the unity unit it shares
namespace {

// Compares the calibration's error and message builders with texts written out by hand, needing no
// device or runtime. One error is built whole from a code and a message, then taken apart into
// kind, text, code and detail. The other messages are listed as pairs of built and expected
// strings that a single loop compares. The comparison there is exact, so a change of wording,
// quoting or punctuation fails.
TEST(CalibrateErrors, CarryTheOperationTheCodeAndTheirTexts) {
  const auto e = calibrate_error(CalibrateError::UnknownHandSide, unknown_hand_side_message("LEFT"));
  EXPECT_EQ(e.kind, SdkError::Kind::ExecuteError);
  EXPECT_EQ(e.text, "calibrate");
  // The number is pinned instead of the enumerator, so renumbering the enum fails here.
  EXPECT_EQ(e.code, 0x4205u);
  EXPECT_EQ(e.detail,
            "device returned unknown hand_side \"LEFT\"; expected \"left\" or \"right\". Fix the device-side metadata "
            "before retrying calibrate.");
  EXPECT_EQ(calibration_cancelled().code, 0x4103u);
  EXPECT_EQ(calibration_cancelled().detail, "Calibration cancelled by user");

  // The built string comes first and the expected one second, the order in which the loop unpacks
  // them. The last entry takes its tail from the same timeout error, so it pins just the wording
  // before it.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {pose_timed_out_message("flat_open"), "Pose 'flat_open' timed out after 120s"},
      {invalid_hand_profile_message("x"), "Invalid hand_profile \"x\"; expected zarnhand or zarnhand2"},
      // The value as a JSON string: quoted and escaped.
      {invalid_recording_source_message("cli"), "invalid recording_source \"cli\"; expected zarn_cli, zarn_verude, or zarn_sdk"},
      {invalid_recording_source_message("a\"b\n"),
       "invalid recording_source \"a\\\"b\\n\"; expected zarn_cli, zarn_verude, or zarn_sdk"},
      {missing_poses_message(std::vector<std::string>{"fist", "thumb_up"}),
       "gauge::required_poses() requires poses [\"fist\", \"thumb_up\"] that are not defined in the SDK's "
       "CALIBRATION_POSES; update CALIBRATION_POSES (with constraints) to match the gauge revision this build pins"},
      {force_rate_failed_message(std::nullopt, SdkError::operation_timeout()),
       "failed to force 'emf_poses' to full rate before collection (previous 'emf_raw_data' rate: device default): " +
           SdkError::operation_timeout().to_string()},
  };
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want);
  // This looks for the opening of the message; the executor's test compares it in full.
  EXPECT_NE(default_user_message().find("Default SDK user cannot run calibrate. Create a user profile first \u2014 e.g. "
                                        "SdkManager.create_user(\"user1\") then switch_user() \u2014 and calibrate"),
            std::string::npos);
}

}  // namespace
}  // namespace errors_test
}  // namespace zarn::sdk::calibrate
