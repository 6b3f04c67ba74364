// `zarn calib hand-model` against a simulated glove whose wearer the test plays: it reads which pose the output
// asks for and makes the simulated hand hold it. Unattended runs in each output mode, the refusals before any
// device is touched, Ctrl+C and the overall time limit, and the guided dialogue on a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <zarn/nlohmann_json.hpp>
#include <thread>

#include "zarn/sim/simulator.hpp"
#include "zarn/sim/test_grants.hpp"
#include "zarn/sim/wear_mode.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e::calib_hand_model {
namespace calib_hand_model_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The bytes a terminal sends for the Down arrow and for Enter. Enter is a carriage return, not a
// newline.
constexpr const char* kDown = "\x1b[B";
constexpr const char* kEnter = "\r";

// The poses, as the JSON Lines name them and as the human output titles them.
struct Pose {
  // Goes into the `hold` command and into the JSON marker that Wearer looks for, so it has to
  // match both the simulator's spelling and the step_name that zarn prints.
  const char* name;
  // Searched for word for word in the human output and on the terminal, so a reworded title there
  // must be changed here too, or Wearer no longer sees that pose.
  const char* title;
};
// The order carries no meaning for Wearer, which compares where the markers stand in the output,
// not where the poses stand in this table.
constexpr Pose kPoses[] = {{"pinch_index", "Pinch thumb + index"},     {"pinch_middle", "Pinch thumb + middle"},
                           {"pinch_ring", "Pinch thumb + ring"},       {"pinch_pinky", "Pinch thumb + pinky"},
                           {"four_finger_bend_90", "Four-finger 90-degree bend"}, {"flat_open", "Flat open hand"}};

// The simulated wearer: holds the pose that the output shows last, by the simulator's `wear` command.
using WearCommand = std::function<void(const std::string&)>;

// The returned command keeps a reference to the simulator, so the simulator must outlive every
// Wearer built on it.
WearCommand wear_in_process(sim::Simulator& sim) {
  return [&sim](const std::string& mode) {
    // A mode that does not parse is dropped without a message. A wrong pose name therefore shows
    // up only later, as a calibration that does not get the pose it asked for.
    if (auto parsed = sim::parse_wear_mode(mode)) (void)sim.wear(*parsed);
  };
}

// Works on its own thread from construction to destruction, reading the whole output again on each
// round. Whatever `output` and `wear` refer to must outlive the object and bear being used from
// that thread, which is why the tests declare it after the process or terminal it watches.
class Wearer {
 public:
  Wearer(sim::Simulator& sim, std::function<std::string()> output, bool by_title)
      : Wearer(wear_in_process(sim), std::move(output), by_title) {}
  // With by_title the poses are found by their human titles (stderr or the terminal), without it
  // by the step_name field of the JSON Lines.
  Wearer(WearCommand wear, std::function<std::string()> output, bool by_title)
      : thread_([this, wear = std::move(wear), output = std::move(output), by_title] {
          // The pose last commanded. It keeps the loop from sending the same `hold` again every 20
          // ms while the output still shows that pose.
          std::string held;
          while (!stop_) {
            const std::string text = output();
            std::string last;
            std::size_t at = 0;
            for (const Pose& p : kPoses) {
              const std::string marker =
                  by_title ? std::string(p.title) : std::string("\"step_name\":\"") + p.name + "\"";
              // The output only grows, so the marker that ends furthest back in the text is the
              // current pose. With pinch_index at 100 and again at 400 and pinch_middle at 250,
              // rfind gives 400 and 250, and pinch_index wins.
              const auto pos = text.rfind(marker);
              // `at` means something only once `last` is set, hence the test for empty: without it
              // a first marker at position 0 would be passed over.
              if (pos != std::string::npos && (last.empty() || pos > at)) last = p.name, at = pos;
            }
            // `last` stays empty until the output names a first pose, and until then the hand is
            // left as it is.
            if (!last.empty() && last != held) {
              held = last;
              wear("hold " + last);
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Wearer() {
    // The flag has to be set before the join, or the loop would never end. The join then waits for
    // the round in progress, its sleep and any command included.
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are initialised in this order: the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CalibHandModel : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may use sim_ without
  // checking it.
  void SetUp() override {
    sim::SimOptions o;
    o.identity.type = sim::DeviceType::Glove;
    o.identity.hand = sim::Handedness::Left;
    o.identity.sn = "ZG1J0042";
    o.heartbeat_grant_ms = sim::test::kSteadyGrantMs;
    o.hand_seed = 11;
    auto s = sim::Simulator::start(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    sim_ = std::move(*s);
    // The summary's time is checked to end in " UTC)", which holds only with a fixed time zone.
    home_.set_env("TZ", "UTC");
    // Colour codes inside a line would break the searches for plain text in the output and on the
    // terminal.
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
  }

  std::vector<std::string> at_sim(std::vector<std::string> args) const {
    // The address goes last, after the subcommand and its own options, so that callers can write
    // the command as a user would.
    args.insert(args.end(), {"--address", sim_->udp_address()});
    return args;
  }
  void create_user(const std::string& name, bool switch_to) {
    std::vector<std::string> args{"--json", "user", "create", name};
    if (switch_to) args.push_back("--switch");
    // EXPECT only records the failure, and the test goes on without the user.
    EXPECT_EQ(home_.run(args).code, 0);
  }
  // The id of the one named user.
  std::string only_user_id() const {
    std::string id;
    for (const auto& e : std::filesystem::directory_iterator(home_.home() / ".zarn" / "sdk" / "users")) {
      // Only names starting with u_ count. With none the result is empty, and with several it is
      // whichever the directory lists last, so this suits a test that has created exactly one
      // user.
      if (e.path().filename().string().starts_with("u_")) id = e.path().filename().string();
    }
    return id;
  }
  std::filesystem::path models_of(const std::string& user_id) const {
    return home_.home() / ".zarn" / "sdk" / "users" / user_id / "models";
  }
  // True once the simulator has logged anything received from outside. The first entry decides, so
  // the refusal tests can use it to show that zarn sent nothing at all.
  bool connected() const {
    for (const auto& f : sim_->log().received()) {
      (void)f;
      return true;
    }
    return false;
  }

  std::unique_ptr<sim::Simulator> sim_;
  ZarnHome home_;
};

// Json::parse throws on a line that is not JSON, even a blank one, so this also checks that stdout
// carries nothing but records.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) v.push_back(Json::parse(line));
  return v;
}

// The end of what a terminal shows, for a failure's message.
std::string tail_of(const std::string& screen) { return screen.substr(screen.size() > 4000 ? screen.size() - 4000 : 0); }

// Whether the terminal shows `text` `count` times within a deadline generous for a loaded machine.
bool shows(const OnTerminal& t, const std::string& text, std::size_t count = 1) {
  // The count is needed when a text is already on the screen from an earlier menu: asking for 2
  // waits until it is printed again instead of matching the old one.
  return testkit::wait_for_text([&] { return t.screen(); }, text, count, 60s);
}

TEST_F(CalibHandModel, UnattendedJsonLinesStreamsEachPoseAndEndsWithTheResult) {
  create_user("ann", true);
  Running run = home_.start(at_sim({"--jsonl", "calib", "hand-model"}));
  int code = -1;
  {
    // The inner scope joins the wearer's thread once zarn has exited, before the results are read.
    Wearer wearer(*sim_, [&] { return run.out(); }, false);
    code = run.wait();
  }
  ASSERT_EQ(code, 0) << run.err();
  const auto lines = lines_of(run.out());
  // At least one progress line for each of the six poses, and the result.
  ASSERT_GE(lines.size(), 7u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["event"], "progress") << lines[i].dump();
  const Json& last = lines.back();
  EXPECT_EQ(last["event"], "result");
  EXPECT_EQ(last["status"], "ok");
  // Compares the whole object, so a further field under "device" would fail here too.
  EXPECT_EQ(last["device"], Json::parse(R"({"sn":"ZG1J0042"})"));
  EXPECT_EQ(last["user"]["display_name"], "ann");
  EXPECT_EQ(last["result"].size(), 10u) << last["result"].dump();
  EXPECT_TRUE(last["result"]["origin_spread"].contains("widest_mm")) << last["result"].dump();
  const std::string id = last["user"]["user_id"];
  EXPECT_TRUE(std::filesystem::is_regular_file(models_of(id) / "left_hand.urdf"));
  EXPECT_EQ(last["result"]["calibrated_urdf"], (models_of(id) / "left_hand.urdf").string());
}

TEST_F(CalibHandModel, UnattendedHumanOutputEndsWithTheSummary) {
  create_user("ann", true);
  Running run = home_.start(at_sim({"calib", "hand-model"}));
  int code = -1;
  {
    // In this mode the poses are announced on stderr, and stdout holds only the summary, which is
    // why the check below can demand its very first words.
    Wearer wearer(*sim_, [&] { return run.err(); }, true);
    code = run.wait();
  }
  ASSERT_EQ(code, 0) << run.err();
  const std::string out = run.out();
  EXPECT_TRUE(out.starts_with("Calibration finished\n\n• User: ann\n• Handedness: Left Hand\n• URDF Result: ")) << out;
  EXPECT_NE(out.find("left_hand.urdf ("), std::string::npos) << out;
  EXPECT_NE(out.find(" KB, "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" UTC)\n")) << out;
  EXPECT_NE(run.err().find("Hand model calibration · step 1/6 · Pinch thumb + index"), std::string::npos) << run.err();
}

// The pretty JSON mode keeps stdout for its one record, and the wearer follows the poses on stderr.
TEST_F(CalibHandModel, UnattendedJsonGuidesTheWearerOnStderr) {
  create_user("ann", true);
  Running run = home_.start(at_sim({"--json", "calib", "hand-model", "--timeout-s", "300"}));
  int code = -1;
  {
    Wearer wearer(*sim_, [&] { return run.err(); }, true);
    code = run.wait();
  }
  ASSERT_EQ(code, 0) << run.err();
  // Parsing the whole of stdout at once fails if anything follows the one record.
  EXPECT_EQ(Json::parse(run.out())["event"], "result");
  EXPECT_NE(run.err().find("Hand model calibration · step 1/6 · Pinch thumb + index"), std::string::npos) << run.err();
}

TEST_F(CalibHandModel, TheDefaultUserIsRefusedBeforeAnyDeviceIsTouched) {
  for (const char* mode : {"--json", "--jsonl"}) {
    // No user has been created, so the default one is current. Even with --jsonl the refusal is a
    // single record, which lets stdout be parsed whole.
    const Outcome r = home_.run(at_sim({mode, "calib", "hand-model"}));
    EXPECT_EQ(r.code, 5) << r.err;
    const Json event = Json::parse(r.out);
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["error"]["kind"], "default_user");
    EXPECT_EQ(event["error"]["code"], 5);
    EXPECT_FALSE(event.contains("device"));
    EXPECT_EQ(event["user"], Json::parse(R"({"user_id":"","display_name":"Default"})"));
  }
  const Outcome human = home_.run(at_sim({"calib", "hand-model"}));
  EXPECT_EQ(human.code, 5);
  EXPECT_EQ(human.err,
            "✘ the default SDK user cannot run hand model calibration; create a named user with `zarn user create "
            "<name> --switch`, or select one with `zarn user switch <name>` first\n");
  // Checked after all three runs, so it covers each output mode.
  EXPECT_FALSE(connected()) << "the simulator heard from zarn";
}

TEST_F(CalibHandModel, TheOverallTimeLimitEndsTheRunAsATimeout) {
  create_user("ann", true);
  const auto started = std::chrono::steady_clock::now();
  // No Wearer runs here, so nobody takes the poses and the limit is what ends the run.
  const Outcome r = home_.run(at_sim({"--json", "calib", "hand-model", "--timeout-s", "1"}));
  EXPECT_EQ(r.code, 1) << r.err;
  const Json event = Json::parse(r.out);
  EXPECT_EQ(event["error"], Json::parse(R"({"kind":"timeout","code":1,
      "message":"hand model calibration timed out after 1 seconds"})"));
  // Unlike the default user's refusal, this record names the device: the limit struck after the
  // glove was known.
  EXPECT_EQ(event["device"]["sn"], "ZG1J0042");
  EXPECT_EQ(r.err.find("Cancelled by user"), std::string::npos) << "the time-out is no cancel of the wearer's\n" << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // A run cut short must leave no model file behind.
  EXPECT_FALSE(std::filesystem::exists(models_of(event["user"]["user_id"]) / "left_hand.urdf"));
}

TEST_F(CalibHandModel, CtrlCDuringAPoseCancels) {
  create_user("ann", true);
  Running run = home_.start(at_sim({"--jsonl", "calib", "hand-model"}));
  // Waits for the first pose so that the signal lands during a pose and not while zarn is still
  // starting or connecting.
  ASSERT_TRUE(run.wait_for_out("\"step_name\":\"pinch_index\"", 60s)) << run.err();
  const auto pressed = std::chrono::steady_clock::now();
  run.signal(SIGINT);
  // 9 is the exit code of a cancel, as in the dialogue tests, while a time-out gives 1.
  EXPECT_EQ(run.wait(), 9) << run.err();
  // Long before the pose's own 120 s limit. The run has 5 s to acknowledge the cancel before it is left behind,
  // and what follows (the outcome, the glove's disconnect) is not bounded by that: a loaded or sanitized build
  // takes more than the half second the bound once gave it.
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 30s);
  const Json last = lines_of(run.out()).back();
  EXPECT_EQ(last["event"], "cancelled");
  EXPECT_EQ(last["status"], "cancelled");
  EXPECT_EQ(last["reason"], "interrupt");
  EXPECT_EQ(last["device"]["sn"], "ZG1J0042");
}

TEST_F(CalibHandModel, AProgressLineThatCannotBeWrittenStopsTheRun) {
  create_user("ann", true);
  const auto started = std::chrono::steady_clock::now();
  const Outcome r =
      home_.shell("\"$ZARN\" --jsonl calib hand-model --address " + sim_->udp_address() + " >/dev/full");
  EXPECT_EQ(r.code, 1) << r.err;
  // The error record cannot be written there either: what is left is the write's own failure.
  EXPECT_NE(r.err.find("failed to write to standard output: No space left on device"), std::string::npos) << r.err;
  // Long before the pose's own time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// ---- the dialogue ----

TEST_F(CalibHandModel, TheDefaultUsersMenuOffersNoCalibration) {
  {
    SCOPED_TRACE("no named user");
    auto t = home_.start_on_terminal(at_sim({"calib", "hand-model"}), false);
    ASSERT_TRUE(t);
    // Exit is the last entry, so once it shows, the menu above it can be searched.
    ASSERT_TRUE(shows(*t, "Exit")) << tail_of(t->screen());
    const std::string menu = t->screen();
    EXPECT_NE(menu.find("Hand Model Calibration"), std::string::npos) << menu;
    EXPECT_NE(menu.find("Current User Calibration Info"), std::string::npos) << menu;
    EXPECT_NE(menu.find("User name: Default"), std::string::npos) << menu;
    EXPECT_NE(menu.find("Left Hand: Uncalibrated"), std::string::npos) << menu;
    EXPECT_NE(menu.find("The Default user cannot store hand model calibration."), std::string::npos) << menu;
    EXPECT_EQ(menu.find("Continue as"), std::string::npos) << menu;
    EXPECT_EQ(menu.find("User Switch"), std::string::npos) << menu;
    t->type(kDown);  // User Create -> Exit
    t->type(kEnter);
    EXPECT_EQ(t->wait(), 9) << tail_of(t->screen());
    EXPECT_NE(t->screen().find("Calibration cancelled"), std::string::npos) << tail_of(t->screen());
  }
  {
    SCOPED_TRACE("a taken name");
    // Created without switching, so Default stays current, but the menu now has someone to switch
    // to.
    create_user("x", false);
    auto t = home_.start_on_terminal(at_sim({"calib", "hand-model"}), false);
    ASSERT_TRUE(t);
    ASSERT_TRUE(shows(*t, "User Switch")) << tail_of(t->screen());
    t->type(kEnter);  // User Create
    ASSERT_TRUE(shows(*t, "User name")) << tail_of(t->screen());
    t->type("x");
    t->type(kEnter);
    EXPECT_TRUE(shows(*t, "user 'x' already exists")) << tail_of(t->screen());
    // A lone Escape leaves the name prompt, and with no calibration done the run counts as
    // cancelled.
    t->type("\x1b");
    EXPECT_EQ(t->wait(), 9) << tail_of(t->screen());
  }
  EXPECT_FALSE(connected());
}

// Waits for the calibration's end: true when it finished, false at once when it failed or was cancelled.
bool ends_well(const OnTerminal& t) {
  // Passing the deadline also gives false. The whole screen is searched each time, so on a
  // terminal that still shows an earlier "Calibration finished" the answer would be true at once.
  for (const auto until = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < until;) {
    const std::string s = t.screen();
    if (s.find("Calibration finished") != std::string::npos) return true;
    if (s.find("Calibration failed") != std::string::npos || s.find("Calibration cancelled") != std::string::npos ||
        s.find("timed out") != std::string::npos) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Plays a whole calibration in the dialogue, from "Continue as ann" to the finished menu.
void calibrate_in_dialogue(OnTerminal& t, sim::Simulator& sim) {
  ASSERT_TRUE(shows(t, "Continue as ann")) << tail_of(t.screen());
  t.type(kEnter);
  ASSERT_TRUE(shows(t, "Selected Device")) << tail_of(t.screen());
  // Counts the menu prompts already printed, so that the wait at the end is for a new one. With
  // one prompt from the user menu, it waits for the second, which belongs to the finished menu.
  const std::size_t finished = [&] {
    std::size_t n = 0;
    const std::string s = t.screen();
    for (auto at = s.find("What do you want?"); at != std::string::npos; at = s.find("What do you want?", at + 1)) ++n;
    return n;
  }();
  Wearer wearer(sim, [&] { return t.screen(); }, true);
  ASSERT_TRUE(ends_well(t)) << tail_of(t.screen());
  ASSERT_TRUE(shows(t, "What do you want?", finished + 1)) << tail_of(t.screen());
}

TEST_F(CalibHandModel, TheDialogueShowsTheUserAndKeepsAnEarlierResultWhenTheOperatorStops) {
  create_user("ann", true);
  const std::string id = only_user_id();
  auto t = home_.start_on_terminal(at_sim({"calib", "hand-model"}), false);
  ASSERT_TRUE(t);
  calibrate_in_dialogue(*t, *sim_);
  ASSERT_TRUE(shows(*t, "Recalibrate")) << tail_of(t->screen());
  const std::string done = t->screen();
  EXPECT_NE(done.find("• User: ann"), std::string::npos) << done;
  EXPECT_NE(done.find("• Handedness: Left Hand"), std::string::npos) << done;
  EXPECT_EQ(done.find("Scanning"), std::string::npos) << "an address needs no scan";

  t->type(kDown);  // User show
  t->type(kEnter);
  ASSERT_TRUE(shows(*t, "User Show")) << tail_of(t->screen());
  // The third prompt: the user menu, the finished menu, and the menu drawn again after User show.
  ASSERT_TRUE(shows(*t, "What do you want?", 3)) << tail_of(t->screen());

  // The redrawn menu starts on its first entry again, so Enter alone picks Recalibrate.
  t->type(kEnter);  // Recalibrate: a new pass, the intro not again
  ASSERT_TRUE(shows(*t, "Continue as ann", 2)) << tail_of(t->screen());
  t->type(kEnter);
  ASSERT_TRUE(shows(*t, "Recalibration will overwrite the existing left-hand URDF. Continue?")) << tail_of(t->screen());
  t->type(kDown);  // No
  t->type(kEnter);
  // Declining the overwrite exits with 0, not the 9 of a cancel, because this run already has a
  // finished calibration.
  EXPECT_EQ(t->wait(), 0) << tail_of(t->screen());
  const std::string s = t->screen();
  EXPECT_NE(s.find("✔ Finished"), std::string::npos) << s;
  // Searches on from just past the first heading: a second one would mean the intro was printed
  // again.
  EXPECT_EQ(s.find("Hand Model Calibration", s.find("Hand Model Calibration") + 1), std::string::npos) << s;
  EXPECT_TRUE(std::filesystem::is_regular_file(models_of(id) / "left_hand.urdf"));
}

TEST_F(CalibHandModel, RecalibrateThenExitEndsWithTheEarlierResult) {
  create_user("ann", true);
  auto t = home_.start_on_terminal(at_sim({"calib", "hand-model"}), false);
  ASSERT_TRUE(t);
  calibrate_in_dialogue(*t, *sim_);
  t->type(kEnter);  // Recalibrate
  ASSERT_TRUE(shows(*t, "Continue as ann", 2)) << tail_of(t->screen());
  for (int i = 0; i < 3; ++i) t->type(kDown);  // Continue, Create, Switch -> Exit
  t->type(kEnter);
  EXPECT_EQ(t->wait(), 0) << tail_of(t->screen());
  EXPECT_NE(t->screen().find("✔ Finished"), std::string::npos) << tail_of(t->screen());
  // The same Exit entry that ends a fresh run as cancelled must not do so after a finished
  // calibration.
  EXPECT_EQ(t->screen().find("Calibration cancelled"), std::string::npos) << tail_of(t->screen());
}

}  // namespace
}  // namespace calib_hand_model_test
}  // namespace zarn::e2e::calib_hand_model

// ---- with the real broadcast scan: run by tests/netns/with-devices.sh with one device (see CMakeLists.txt) ----

namespace zarn::e2e::calib_hand_model {
namespace calib_hand_model_test {  // its own names in the unity unit it shares
namespace {

// Here zarn gets no address and has to find the device by its own scan, so the tests run only
// where the network holds exactly one device.
class CalibHandModelNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ips = std::getenv("ZARN_NETNS_DEVICE_IPS");
    // The list is separated by spaces, so a space means more than one device. Skipping in SetUp
    // also skips the test body.
    if (ips == nullptr || std::string(ips).find(' ') != std::string::npos) {
      GTEST_SKIP() << "run by tests/netns/with-devices.sh with one device";
    }
    home_.set_env("TZ", "UTC");
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    for (const char* name : {"ann", "bob"}) ASSERT_EQ(home_.run({"user", "create", name}).code, 0);
    // Both users exist, and ann is current when each test starts.
    ASSERT_EQ(home_.run({"user", "switch", "ann"}).code, 0);
  }
  ZarnHome home_;
};

// With a ZH2 hand alone on the network.
TEST_F(CalibHandModelNetns, AScanThatFindsOnlyHandsFails) {
  auto t = home_.start_on_terminal({"calib", "hand-model"}, false);
  ASSERT_TRUE(t);
  ASSERT_TRUE(shows(*t, "Continue as ann")) << tail_of(t->screen());
  t->type(kEnter);
  EXPECT_EQ(t->wait(), 1) << tail_of(t->screen());
  const std::string s = t->screen();
  EXPECT_NE(s.find("Device scan complete"), std::string::npos) << s;
  EXPECT_NE(s.find("no Zarn Glove found; connect a glove and retry"), std::string::npos) << s;
  EXPECT_EQ(s.find("Available Devices"), std::string::npos) << s;
}

// With a glove alone on the network: the user changes while the glove list waits, and the glove's new owner
// receives the calibration.
TEST_F(CalibHandModelNetns, TheUserBoundWhileConnectingReceivesTheCalibration) {
  const char* pipe = std::getenv("ZARN_E2E_SIM_COMMANDS");
  ASSERT_NE(pipe, nullptr) << "the simulator's command pipe";
  const WearCommand wear = [path = std::string(pipe)](const std::string& mode) {
    // Opened and closed for each command, so the line is flushed to the pipe at once. The
    // simulator is another process here and cannot be called directly as in the other tests.
    std::ofstream(path) << "wear " << mode << "\n";
  };
  auto t = home_.start_on_terminal({"calib", "hand-model"}, false);
  ASSERT_TRUE(t);
  ASSERT_TRUE(shows(*t, "Continue as ann")) << tail_of(t->screen());
  t->type(kEnter);
  ASSERT_TRUE(shows(*t, "Available Devices")) << tail_of(t->screen());
  // A second zarn process changes the current user while the first waits at the device list, after
  // its dialogue has already settled on ann.
  ASSERT_EQ(home_.run({"user", "switch", "bob"}).code, 0);
  t->type(kEnter);
  ASSERT_TRUE(shows(*t, "Selected Device")) << tail_of(t->screen());
  EXPECT_NE(t->screen().find("The device bound to 'bob' while connecting; calibration will be stored there."),
            std::string::npos)
      << tail_of(t->screen());
  {
    Wearer wearer(wear, [&] { return t->screen(); }, true);
    ASSERT_TRUE(ends_well(*t)) << tail_of(t->screen());
  }
  ASSERT_TRUE(shows(*t, "Finish")) << tail_of(t->screen());
  EXPECT_NE(t->screen().find("• User: bob"), std::string::npos) << tail_of(t->screen());
  // Down twice, past Recalibrate and User show, to Finish.
  t->type(kDown);
  t->type(kDown);
  t->type(kEnter);
  EXPECT_EQ(t->wait(), 0) << tail_of(t->screen());
  const Json bob = Json::parse(home_.run({"--json", "user", "show", "bob"}).out);
  const Json ann = Json::parse(home_.run({"--json", "user", "show", "ann"}).out);
  EXPECT_EQ(bob["left_hand"]["calibrated"], true) << bob.dump();
  // The calibration must be stored for bob alone, though the dialogue was started as ann.
  EXPECT_EQ(ann["left_hand"]["calibrated"], false) << ann.dump();
}

}  // namespace
}  // namespace calib_hand_model_test
}  // namespace zarn::e2e::calib_hand_model
