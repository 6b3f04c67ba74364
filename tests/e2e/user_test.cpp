// `zarn user` as a user runs it: every subcommand in each output mode, the exit code of every error kind, a
// registry it cannot read, and the parameter files of the current user on a simulated glove.
#include <gtest/gtest.h>

#include <zarn/nlohmann_json.hpp>

#include "sim_process.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace user_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Every run is a new process on the same home, so a step sees the effects of earlier ones only
// through what they saved there. A test begins without a registry file.
class UserCommand : public ::testing::Test {
 protected:
  void SetUp() override { home_.set_env("TZ", "UTC"); }
  // The arguments are taken by value so that the subcommand prefix can be inserted without
  // touching the caller's list, which the error cases pass twice.
  Outcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), "user");
    return home_.run(args);
  }
  Outcome run_json(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--json", "user"});
    return home_.run(args);
  }
  fs::path registry() const { return home_.home() / ".zarn/sdk/users/registry.toml"; }
  ZarnHome home_;
};

// One continuous story: each step relies on the state left by the one before, and the last list
// must equal the first.
TEST_F(UserCommand, AUsersLifeInHumanText) {
  Outcome r = run({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Local users (1):\n  * Default          (hand model not calibratable)\n");
  EXPECT_FALSE(fs::exists(registry())) << "listing writes nothing";

  r = run({"create", "ann", "-d", "left-handed"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✔ Created user 'ann'.\nSwitch to it with: zarn user switch ann\n");

  r = run({"list"});
  // The 13 is the length of "user created " and the 10 that of a date such as 2026-03-01. Taking
  // the date from the output avoids a mismatch when midnight passes between the steps. If the text
  // is missing, npos + 13 wraps to 12 and the comparison below fails.
  const std::string today = r.out.substr(r.out.rfind("user created ") + 13, 10);
  // Names are padded to 17 columns: Default takes 7 and 10 spaces, ann 3 and 14.
  EXPECT_EQ(r.out, "Local users (2):\n  * Default          (hand model not calibratable)\n"
                   "    ann              not calibrated\n      user created " + today + "\n");

  r = run({"switch", "ann"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✔ Switched to user 'ann'.\n");
  // Switching to the current user again is not an error; it only gets a different message.
  r = run({"switch", "ann"});
  EXPECT_EQ(r.out, "✔ 'ann' is already the current user.\n");

  r = run({"show"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "User: ann (current)\nDescription: left-handed\nHand model calibration (per user + hand side):\n"
                   "  Left : not calibrated\n  Right: not calibrated\nTactile calibration (per device SN):\n"
                   "  none\n");

  r = run({"rename", "ann", "anna"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✔ Renamed user 'ann' to 'anna'.\n");

  // No terminal is there to answer a confirmation, so --yes is required. Since anna is current,
  // the message must also name the fallback user.
  r = run({"delete", "anna", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "✔ Deleted user 'anna'. Current user is now 'Default'.\n");
  EXPECT_EQ(run({"list"}).out, "Local users (1):\n  * Default          (hand model not calibratable)\n");
}

TEST_F(UserCommand, RecordsInTheJsonModes) {
  Outcome r = run_json({"create", "bob", "--switch"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Json is the ordered variant, whose objects compare as sequences, so the order of the keys is
  // checked along with their values.
  EXPECT_EQ(Json::parse(r.out),
            Json::parse(R"({"action":"created","name":"bob","current_user":"bob"})"));
  // Indented output breaks right after the opening brace, which puts the first newline at index 1.
  EXPECT_EQ(r.out.find('\n'), 1u) << "pretty";

  r = home_.run({"--jsonl", "user", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  const Json list = Json::parse(r.out);
  // The first newline being the last character proves that the record holds no other.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_EQ(list["users"][0], Json::parse(R"({"name":"Default","is_current":false,"is_default":true,"calibratable":false})"));
  EXPECT_EQ(list["users"][1]["calibrated"], Json::parse(R"({"left":false,"right":false})"));
  EXPECT_TRUE(list["users"][1]["created_at"].get<std::string>().ends_with("+00:00"));

  r = run_json({"rename", "bob", "rob"});
  // Renaming the current user keeps it current, so current_user has to follow to the new name.
  EXPECT_EQ(Json::parse(r.out),
            Json::parse(R"({"action":"renamed","name":"rob","previous_name":"bob","current_user":"rob"})"));
  r = run_json({"show", "rob"});
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"name":"rob","is_current":true,"left_hand":{"calibrated":false},
                                                 "right_hand":{"calibrated":false},"tactile":[]})"));
  r = home_.run({"--jsonl", "user", "switch", "Default"});
  EXPECT_EQ(r.out, "{\"action\":\"switched\",\"name\":\"Default\",\"current_user\":\"Default\"}\n");
  r = home_.run({"--jsonl", "user", "delete", "rob", "--yes"});
  EXPECT_EQ(r.out, "{\"action\":\"deleted\",\"name\":\"rob\",\"current_user\":\"Default\"}\n");
}

// Every case fails in both output modes without changing the registry, so each can run twice and
// in any order once ann exists. The codes group as 2 for an invalid name, 3 for a taken one, 4 for
// an unknown one, 5 for a protected Default and 9 for a missing confirmation.
TEST_F(UserCommand, EveryErrorKindHasItsExitCode) {
  ASSERT_EQ(run({"create", "ann"}).code, 0);
  const std::string invalid = "user name must be 1\u201332 chars of letters, digits, '_' or '-', and must not start with '-'";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // The 33 letters are one over the limit of 32, and the empty name is one under the minimum of 1.
  // In the fourth case "--" ends the options, so "-lead" reaches the name check instead of being
  // read as a flag. Renaming ann to ann counts as a taken name.
  const std::vector<Case> cases = {
      {{"create", std::string(33, 'a')}, 2, invalid},
      {{"create", "a b"}, 2, invalid},
      {{"create", ""}, 2, invalid},
      {{"create", "--", "-lead"}, 2, invalid},
      {{"create", "ann"}, 3, "user 'ann' already exists"},
      {{"create", "Default"}, 3, "user 'Default' already exists"},
      {{"rename", "ann", "ann"}, 3, "user 'ann' already exists"},
      {{"show", "nobody"}, 4, "user 'nobody' not found; run `zarn user list` to see available users"},
      {{"switch", "nobody"}, 4, "user 'nobody' not found; run `zarn user list` to see available users"},
      {{"rename", "Default", "x"}, 5, "Default user cannot be renamed"},
      {{"delete", "Default", "--yes"}, 5, "Default user cannot be deleted"},
      {{"delete", "ann"}, 9,
       "refusing to delete 'ann' without confirmation: this permanently erases all of its calibration data. re-run "
       "with --yes only if you intend to delete it."},
  };
  for (const auto& c : cases) {
    const Outcome human = run(c.args);
    EXPECT_EQ(human.code, c.code) << c.args[0] << " " << c.args[1];
    // The refusal with code 9 is printed without the cross that the other errors carry.
    const std::string mark = c.code == 9 ? "" : "✘ ";
    EXPECT_EQ(human.err, mark + c.message + "\n") << c.args[1];
    EXPECT_EQ(human.out, "");
    const Outcome json = run_json(c.args);
    EXPECT_EQ(json.code, c.code);
    // In JSON mode the error is a record on standard output, with the same code and message as the
    // human text.
    EXPECT_EQ(Json::parse(json.out), (Json{{"error", {{"code", c.code}, {"message", c.message}}}})) << json.out;
  }
  EXPECT_TRUE(fs::exists(home_.home() / ".zarn/sdk/users")) << "ann is still there";
  EXPECT_EQ(home_.run({"--jsonl", "user", "delete", "ann"}).code, 9);

  // Without a name outside a terminal the parser refuses, and nothing prompts.
  const Outcome nameless = run_json({"switch"});
  EXPECT_EQ(nameless.code, 2);
  EXPECT_NE(nameless.err.find("<NAME>"), std::string::npos) << nameless.err;
  EXPECT_EQ(nameless.out, "");
}

TEST_F(UserCommand, AnUnreadableRegistryFailsEverySubcommandAndStaysAsItWas) {
  fs::create_directories(registry().parent_path());
  const std::string garbage = "current_user_id = = [[\n";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the next process starts.
  std::ofstream(registry()) << garbage;
  const Outcome r = run({"list"});
  EXPECT_EQ(r.code, 1);
  // Only the beginning is compared, since the parser's own detail follows the path.
  EXPECT_TRUE(r.err.starts_with("✘ Internal error: failed to parse SDK user registry " + registry().string() + ": "))
      << r.err;
  EXPECT_EQ(run({"create", "ann"}).code, 1);
  // A create that replaced the broken file with a fresh registry would lose the user's data, so
  // the bytes must be unchanged.
  EXPECT_EQ(read_file(registry()), garbage);
}

TEST_F(UserCommand, ControlCharactersOfANameAreShownEscaped) {
  fs::create_directories(registry().parent_path());
  // The registry is written by hand because create would refuse such a name. The doubled backslash
  // leaves the escape for the TOML parser to decode into a real ESC. Default is not in the file,
  // yet the list must still show it.
  std::ofstream(registry()) << "current_user_id = \"\"\n[[users]]\nuser_id = \"u_1\"\ndisplay_name = \"evil\\u001b[2J\"\n"
                               "is_default = false\ncreated_at = \"2026-03-01Tgarbage\"\nupdated_at = \"x\"\n";
  const Outcome r = run({"list"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The padding counts the escaped form: 11 visible characters and 6 spaces make the usual 17
  // columns. The malformed time still yields its leading date.
  EXPECT_EQ(r.out, "Local users (2):\n  * Default          (hand model not calibratable)\n"
                   "    evil\\x1b[2J      not calibrated\n      user created 2026-03-01\n");
  const Outcome json = run_json({"list"});
  // JSON gives the name unaltered, so scripts get the real characters back after parsing.
  EXPECT_EQ(Json::parse(json.out)["users"][1]["name"], "evil\x1b[2J");
}

// The user is created and made current before the parameter is set, because the set must write to
// the current user's directory.
TEST_F(UserCommand, AfterCreateAndSwitchTheGlovesParametersAreTheNewUsers) {
  auto sim = start_sim(sim::DeviceType::Glove, "ZG1J4242");
  ASSERT_TRUE(sim);
  const Outcome created = run_json({"create", "ann", "--switch"});
  ASSERT_EQ(created.code, 0) << created.err;
  const Outcome set = home_.run(at(*sim, {"set", "algorithms.tactile_binary.sensitivity", "0.5"}));
  EXPECT_EQ(set.code, 0) << set.err;
  const std::string text = read_file(registry());
  const auto at_id = text.find("user_id = \"u_");
  ASSERT_NE(at_id, std::string::npos) << text;
  // The 11 skips the key, the equals sign and the opening quote; the 34 covers "u_" and 32 more
  // characters. The search text would also match inside current_user_id, but ann is current and
  // the only user created here, so either hit gives the same id.
  const std::string id = text.substr(at_id + 11, 34);
  EXPECT_TRUE(fs::exists(home_.home() / ".zarn/sdk/users" / id / "params/ZG1J4242.toml"));
  // The file must not also appear in the params directory outside users.
  EXPECT_FALSE(fs::exists(home_.home() / ".zarn/sdk/params/ZG1J4242.toml"));
  const Outcome show = run_json({"show"});
  // Setting one parameter is enough for the glove's serial number to be listed for ann, still as
  // not calibrated.
  EXPECT_EQ(Json::parse(show.out)["tactile"], Json::parse(R"([{"sn":"ZG1J4242","calibrated":false}])"));
}

}  // namespace
}  // namespace user_test
}  // namespace zarn::e2e
