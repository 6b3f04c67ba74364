/*
 * Checks how errors gather a chain of messages and how the command line turns one into text, an
 * exit code and a reinstall hint. Each layer added by context, caused_by or with_context goes to
 * the front of the chain, and alternate() joins the chain with colons. The tests share no state;
 * the enumeration at the top stands in for the error type of a library.
 */
#include <gtest/gtest.h>

#include "app/report.hpp"
#include "console/lines.hpp"
#include "error/error.hpp"
#include "error/payload_decode_error.hpp"

namespace transport {
// A module error as the libraries define them: an enumeration with a fixed display text.
enum class LinkError { Timeout };
// Error finds this function through the namespace of its argument, so it must stay beside the
// enumeration. Its text becomes the innermost entry of the chain.
inline std::string_view to_string(LinkError) { return "connection timed out"; }
}  // namespace transport

namespace zarn::cli {
namespace error_test {  // its own names in the unity unit it shares
namespace {

TEST(Error, PrintsTheWholeChainOuterFirst) {
  Error e = Error::caused_by("failed to download https://x/fw.zip", Error(transport::LinkError::Timeout))
                .context("cannot update the firmware");
  EXPECT_EQ(e.message(), "cannot update the firmware");
  // caused_by makes two entries, the new text and its cause, and context puts a third in front.
  EXPECT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.alternate(), "cannot update the firmware: failed to download https://x/fw.zip: connection timed out");
  EXPECT_EQ(console::error_line(e, false),
            "error: cannot update the firmware: failed to download https://x/fw.zip: connection timed out\n");
  // With colour on, the escapes enclose the label alone; the reset comes before the message.
  EXPECT_EQ(console::error_line(Error("x"), true), "\x1b[38;5;9m\x1b[1merror:\x1b[0m x\n");
}

TEST(Error, ContextKeepsTheKindACauseDoesNot) {
  // Both forms print the same text and differ in kind. context extends the error, which stays a
  // usage error with exit code 2, while caused_by starts a new one of kind Other with exit code 1.
  const Error wrapped = Error(UsageError{"bad name"}).context("cannot create user");
  EXPECT_EQ(wrapped.kind(), ErrorKind::Usage);
  EXPECT_EQ(exit_code_for(wrapped), 2);
  const Error caused = Error::caused_by("cannot create user", Error(UsageError{"bad name"}));
  EXPECT_EQ(caused.kind(), ErrorKind::Other);
  EXPECT_EQ(exit_code_for(caused), 1);
  EXPECT_EQ(caused.alternate(), wrapped.alternate());
}

TEST(WithContext, BuildsTheMessageOnlyOnFailure) {
  int built = 0;
  // Counts its own runs, so the test can tell whether the message was composed at all.
  const auto lazy = [&] {
    ++built;
    return std::string("failed to download ") + "https://x";
  };
  const auto ok = with_context(std::expected<int, transport::LinkError>(7), lazy);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(built, 0);

  // A result without a value works too, and the module error is converted into the cause.
  const auto failed = with_context(std::expected<void, transport::LinkError>(std::unexpect, transport::LinkError::Timeout), lazy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(failed.error().alternate(), "failed to download https://x: connection timed out");

  const auto fixed = with_context(std::expected<int, Error>(std::unexpect, Error("disk full")), "cannot write out.zip");
  EXPECT_EQ(fixed.error().alternate(), "cannot write out.zip: disk full");
}

TEST(PayloadDecodeError, DisplayExcludesTheCauseTheChainShowsIt) {
  const auto none = PayloadDecodeError::no_schema();
  EXPECT_EQ(none.display(), "message type not recognized by this CLI");
  // Without a cause, source() is null, so a caller must test it before use.
  EXPECT_EQ(none.source(), nullptr);
  EXPECT_EQ(Error(none).alternate(), "message type not recognized by this CLI");

  const auto postcard = PayloadDecodeError::postcard(Error("unexpected end of input"));
  EXPECT_EQ(postcard.display(), "failed to parse data");
  ASSERT_NE(postcard.source(), nullptr);
  EXPECT_EQ(Error(postcard).alternate(), "failed to parse data: unexpected end of input");
  EXPECT_EQ(PayloadDecodeError::json(Error("type must be number")).display(), "value does not match the expected type");
}

TEST(Error, RecognisedKindsDecideExitCodeAndHint) {
  struct Case {
    Error error;
    std::uint8_t code;
    bool hint;
  };
  // Three recognised errors share exit code 1 with the unrecognised one but give no hint, so the
  // hint cannot be derived from the code. DoctorParamError brings its own code: the 7 it is built
  // with is the 7 returned.
  const Case cases[] = {
      {Error(UsageError{"u"}), 2, false},
      {Error(SelectionCancelled{}), 9, false},
      {Error(DoctorAborted{}), 9, false},
      {Error(TactileCalibrationCancelled{}), 130, false},
      {Error(DoctorParamError{"p", 7}), 7, false},
      {Error(UnsupportedOperation{"a/b", "set", "ZG1", {}}), 1, false},
      {Error(NotInThisBuild{"devices"}), 1, false},
      {Error(DeviceFault{"the hand's own answer"}), 1, false},
      {Error("anything else"), 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exit_code_for(c.error), c.code) << c.error.message();
    EXPECT_EQ(wants_reinstall_hint(c.error), c.hint) << c.error.message();
  }
  EXPECT_EQ(Error(SelectionCancelled{}).message(), "device selection cancelled");
  EXPECT_EQ(Error(DoctorAborted{}).message(), "operation aborted by operator");
  EXPECT_EQ(Error(TactileCalibrationCancelled{}).message(), "tactile calibration cancelled");
  EXPECT_EQ(Error(UnsupportedOperation{"a/b", "set", "ZG1", {"get", "sub"}}).message(),
            "'a/b' does not support set. Supported operations: get, sub. Run `zarn resources` to check what each "
            "resource supports");
  // An empty list is spelled out as "none", so the sentence does not break off after the colon.
  EXPECT_NE(Error(UnsupportedOperation{"a/b", "set", "ZG1", {}}).message().find("operations: none."),
            std::string::npos);
}

}  // namespace
}  // namespace error_test
}  // namespace zarn::cli
