// `zarn user` at a terminal: the selection lists, their cancel item and Escape, the delete confirmation, and the
// titled panels with their completion lines. The test types the keys on a pseudo-terminal.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace user_terminal_test {  // its own names in the unity unit it shares
namespace {

using PlainJson = nlohmann::json;

// Both arrow keys arrive as three bytes that begin with ESC, so the single byte of kEscape is also
// a prefix of each arrow. The program under test has to tell a lone ESC from the start of a longer
// sequence.
constexpr const char* kDown = "\x1b[B";
constexpr const char* kUp = "\x1b[A";
// Enter sends a carriage return on a terminal, not a line feed.
constexpr const char* kEnter = "\r";
constexpr const char* kEscape = "\x1b";

// Each test starts from a home of its own holding Default, ann and bob, in that order, with
// Default current because a plain create does not switch. The arrow counts in the tests depend on
// that order.
class UserAtATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set_env("TZ", "UTC");
    home_.set_env("NO_COLOR", "1");
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test types keys at a list
    // that lacks its users.
    for (const char* name : {"ann", "bob"}) ASSERT_EQ(home_.run({"user", "create", name}).code, 0);
  }
  // Asks a separate process, so it sees what was saved on disk and not what the panel claimed.
  // Output that is not JSON makes parse throw, which gtest reports as a failure.
  std::string current() const { return PlainJson::parse(home_.run({"--json", "user", "show"}).out)["name"]; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const PlainJson list = PlainJson::parse(home_.run({"--json", "user", "list"}).out);
    for (const auto& u : list["users"]) out.push_back(u["name"]);
    return out;
  }
  ZarnHome home_;
};

// The last argument of start_on_terminal says whether standard output is on the terminal too; with
// false it is captured apart and read through out(). Waiting for the cancel item, the last one,
// keeps the keys from being typed before the list is drawn.
TEST_F(UserAtATerminal, ChoosingTheSecondUserSwitchesAndShowsThePanel) {
  auto t = home_.start_on_terminal({"user", "switch"}, true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->wait_for("Cancel operation")) << t->screen();
  const std::string list = t->screen();
  EXPECT_NE(list.find("Select a user"), std::string::npos);
  EXPECT_NE(list.find("Default (current)"), std::string::npos) << list;
  // The cursor starts on Default, so one step down reaches ann.
  t->type(kDown);
  t->type(kEnter);
  EXPECT_EQ(t->wait(), 0) << t->screen();
  const std::string s = t->screen();
  EXPECT_NE(s.find("Switch Result"), std::string::npos) << s;
  EXPECT_NE(s.find("Switched to user 'ann'."), std::string::npos) << s;
  EXPECT_NE(s.find("✔ Switch completed"), std::string::npos) << s;
  EXPECT_EQ(current(), "ann");
}

// No case changes the current user, so all of them can share one home. Each way of leaving the
// list must end with code 9.
TEST_F(UserAtATerminal, EscapeCancelsSilentlyAndTheCancelItemSaysSo) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    bool printed;
  };
  // Byte 0x03 is what Ctrl-C sends. Up from the first item wraps round to the cancel item at the
  // end, and only that choice prints a message.
  const std::vector<Case> cases = {{"escape", {kEscape}, false},
                                   {"interrupt", {"\x03"}, false},
                                   {"cancel item", {kUp, kEnter}, true}};
  for (const auto& c : cases) {
    auto t = home_.start_on_terminal({"user", "switch"}, false);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->wait_for("Cancel operation")) << t->screen();
    for (const auto& k : c.keys) t->type(k);
    EXPECT_EQ(t->wait(), 9) << c.name << "\n" << t->screen();
    EXPECT_EQ(t->out(), "") << c.name;
    // Comparing two booleans checks both directions: the text must be there for the cancel item
    // and must be absent for Escape and Ctrl-C.
    EXPECT_EQ(t->screen().find("Cancelled.") != std::string::npos, c.printed) << c.name << "\n" << t->screen();
    EXPECT_EQ(current(), "Default") << c.name;
  }
}

TEST_F(UserAtATerminal, DeleteWarnsAndNoKeepsTheUser) {
  auto t = home_.start_on_terminal({"user", "delete"}, true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->wait_for("Select a user to delete")) << t->screen();
  // The search for Default below expects nothing, and a half-drawn list would satisfy it too
  // early. Waiting for the last item makes the absence mean something.
  ASSERT_TRUE(t->wait_for("Cancel operation"));
  EXPECT_EQ(t->screen().find("Default"), std::string::npos) << "Default is never offered\n" << t->screen();
  t->type(kEnter);  // ann
  ASSERT_TRUE(t->wait_for("Delete user 'ann' and all its calibration data?")) << t->screen();
  const std::string warning = t->screen();
  for (const char* part : {"Delete User", "User: ann", "Hand model calibration (per user + hand side):",
                           "⚠ Deletion is irreversible.", "Back up first with: zarn user export"}) {
    EXPECT_NE(warning.find(part), std::string::npos) << part << "\n" << warning;
  }
  t->type(kEnter);  // the default answer, No
  EXPECT_EQ(t->wait(), 9) << t->screen();
  EXPECT_NE(t->screen().find("Cancelled."), std::string::npos) << t->screen();
  EXPECT_EQ(names(), (std::vector<std::string>{"Default", "ann", "bob"}));
}

// Making bob current first means the deletion must also move the current user back to Default.
// With the name on the command line there is no selection list, only the confirmation.
TEST_F(UserAtATerminal, DeleteConfirmedWithYes) {
  ASSERT_EQ(home_.run({"user", "switch", "bob"}).code, 0);
  auto t = home_.start_on_terminal({"user", "delete", "bob"}, true);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->wait_for("Delete user 'bob' and all its calibration data?")) << t->screen();
  EXPECT_NE(t->screen().find("User: bob (current)"), std::string::npos) << t->screen();
  // The answer starts on No, so Up is needed to reach Yes before Enter.
  t->type(kUp);
  t->type(kEnter);
  EXPECT_EQ(t->wait(), 0) << t->screen();
  const std::string s = t->screen();
  EXPECT_NE(s.find("Delete Result"), std::string::npos) << s;
  EXPECT_NE(s.find("Deleted user 'bob'. Current user is now 'Default'."), std::string::npos) << s;
  EXPECT_NE(s.find("✔ Delete completed"), std::string::npos) << s;
  EXPECT_EQ(names(), (std::vector<std::string>{"Default", "ann"}));
}

TEST_F(UserAtATerminal, ListAndShowInPanelsOnlyWhenStandardOutputIsATerminal) {
  struct Case {
    std::vector<std::string> args;
    const char* title;
    const char* completion;
    const char* body;
  };
  // The order matters because the cases share one home: the list counts three users before cid is
  // created, and the rename needs cid to exist.
  const std::vector<Case> cases = {
      {{"user", "list"}, "User List", "✔ List completed", "Local users (3):"},
      {{"user", "show", "ann"}, "User Show", "✔ Show completed", "User: ann"},
      {{"user", "create", "cid"}, "Create Result", "✔ Create completed", "Created user 'cid'."},
      {{"user", "rename", "cid", "dee"}, "Rename Result", "✔ Rename completed", "Renamed user 'cid' to 'dee'."},
  };
  for (const auto& c : cases) {
    auto t = home_.start_on_terminal(c.args, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->wait(), 0) << t->screen();
    const std::string s = t->screen();
    for (const char* part : {c.title, c.completion, c.body}) EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
    EXPECT_NE(s.find("│"), std::string::npos) << "framed\n" << s;
  }
  // Standard output redirected: the plain text, no frame, even with the prompts' terminal on the other streams.
  auto plain = home_.start_on_terminal({"user", "show", "ann"}, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->wait(), 0);
  EXPECT_TRUE(plain->out().starts_with("User: ann\n")) << plain->out();
  // An empty screen shows that nothing, not even a frame or a completion line, went to the
  // terminal beside the redirected text.
  EXPECT_EQ(plain->screen(), "");
}

}  // namespace
}  // namespace user_terminal_test
}  // namespace zarn::e2e
