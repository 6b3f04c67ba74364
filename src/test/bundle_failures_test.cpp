// The texts of a failed import: into the current user, and the clean-up of a user made for it.
#include <gtest/gtest.h>

#include "commands/user/bundle_failures.hpp"

namespace zarn::cli::user {
namespace bundle_failures_test {  // its own names in the unity unit it shares
namespace {

TEST(ImportFailureText, TheCurrentUserIsUnchangedUnlessTheRollbackFailed) {
  // Without a backup path the text is the cause, then the assurance that the user's data is as it
  // was.
  EXPECT_EQ(current_user_failure_text("boom", "ann", std::nullopt),
            "boom\nthe calibration data of user 'ann' was not changed.");
  // A backup path as the third argument switches the text to the warning of a mixed state. The
  // cause still stands alone on the first line, and the path and the user name are put into the
  // advice for the repair.
  EXPECT_EQ(current_user_failure_text("boom; the rollback is incomplete", "ann", std::filesystem::path("/b/ann_1")),
            "boom; the rollback is incomplete\nimport is not atomic: user 'ann' may now hold a mix of newly installed "
            "and previous artifacts; check it with `zarn user show ann`.\nthe previous artifacts were backed up to "
            "/b/ann_1 — restore them by copying that directory back over the profile's artifact directory.");
}

TEST(ImportFailureText, TheCleanUpOfANewUserSaysWhatIsLeft) {
  const sdk::UserInfo def{.user_id = "", .display_name = "Default", .is_default = true};
  const sdk::UserInfo ann{.user_id = "u_1", .display_name = "ann", .is_default = false};
  // The part shared by every case with an error; each expected text adds its list of failed steps,
  // the current state and the commands that finish the job.
  const std::string head = "boom\ncleanup of the new user 'neu' did not finish:";
  struct Case {
    const sdk::UserInfo* previous;
    // The two steps of the clean-up, switching back and deleting, fail independently; nullopt
    // means that the step succeeded.
    std::optional<std::string> switch_error, delete_error;
    std::string text;
  };
  // With both steps done only the cause is left, without the head. A failed switch alone reads
  // differently for Default and for ann, because deleting the current profile makes the SDK fall
  // back to Default: that is where the first wanted to be and the second did not. When both steps
  // fail, the new user may still be current, and the advice names the switch before the delete.
  const std::vector<Case> cases = {
      {&ann, std::nullopt, std::nullopt, "boom"},
      {&def, "s-err", std::nullopt,
       head + "\n  - could not switch back to 'Default': s-err\ncurrent state: deleting the new profile makes the SDK "
              "fall back to Default, so the current user is most likely Default again.\ncheck it with `zarn user "
              "list`, then finish the cleanup with: `zarn user switch Default`."},
      {&ann, "s-err", std::nullopt,
       head + "\n  - could not switch back to 'ann': s-err\ncurrent state: the current user may now be Default rather "
              "than 'ann' (the SDK falls back to Default when the current profile is deleted).\ncheck it with `zarn "
              "user list`, then finish the cleanup with: `zarn user switch ann`."},
      {&ann, std::nullopt, "d-err",
       head + "\n  - could not delete 'neu': d-err\ncurrent state: 'neu' is still registered and may keep whatever the "
              "failed import already wrote.\ncheck it with `zarn user list`, then finish the cleanup with: `zarn user "
              "delete neu --yes`."},
      {&ann, "s-err", "d-err",
       head + "\n  - could not switch back to 'ann': s-err\n  - could not delete 'neu': d-err\ncurrent state: 'neu' "
              "may still be the current user; 'neu' is still registered and may keep whatever the failed import "
              "already wrote.\ncheck it with `zarn user list`, then finish the cleanup with: `zarn user switch ann` "
              "and `zarn user delete neu --yes`."},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so a change of a line break or a word in the message needs the
    // same change in the table.
    EXPECT_EQ(new_user_cleanup_text("boom", *c.previous, "neu", c.switch_error, c.delete_error), c.text);
  }
}

}  // namespace
}  // namespace bundle_failures_test
}  // namespace zarn::cli::user
