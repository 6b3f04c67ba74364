// `zarn calib tactile` with the real executor against a simulated glove found by its serial number (so through
// the broadcast scan: run by tests/netns/with-devices.sh with one glove, see CMakeLists.txt). The test plays the
// wearer through the simulator's command pipe: it performs the motion the output names last.
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <zarn/nlohmann_json.hpp>
#include <thread>

#include "event_log.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e::calib_tactile {
namespace calib_tactile_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kSn = "ZG1J0073";
constexpr const char* kMotions[] = {"four_finger_L_thumb_in", "claw_curl", "abduction", "finger_to_palm"};
constexpr const char* kEnter = "\r";
constexpr const char* kReady = "Press Enter when ready, or press q to abort: ";
constexpr const char* kReview = "Press Enter or k to keep and continue, r to re-record, or q to abort: ";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The simulated wearer: performs the motion named last in `output`.
class Wearer {
 public:
  Wearer(std::string pipe, std::function<std::string()> output)
      : thread_([this, pipe = std::move(pipe), output = std::move(output)] {
          std::string held;
          while (!stop_) {
            const std::string text = output();
            std::string last;
            std::size_t at = 0;
            for (const char* m : kMotions) {
              const auto pos = text.rfind(std::string(": ") + m);
              if (pos != std::string::npos && (last.empty() || pos > at)) last = m, at = pos;
            }
            if (!last.empty() && last != held) {
              held = last;
              std::ofstream(pipe) << "wear motion " << last << "\n";
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Wearer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CalibTactileNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ips = std::getenv("ZARN_NETNS_DEVICE_IPS");
    const char* pipe = std::getenv("ZARN_E2E_SIM_COMMANDS");
    if (ips == nullptr || std::string(ips).find(' ') != std::string::npos || pipe == nullptr) {
      GTEST_SKIP() << "run by tests/netns/with-devices.sh with one glove and its command pipe";
    }
    pipe_ = pipe;
    home_.set_env("TZ", "UTC");
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_NO_UPDATE_CHECK", "1");
    ASSERT_EQ(home_.run({"user", "create", "ann", "--switch"}).code, 0);
  }

  // Each motion records for a fixed time from the moment its collection subscribes, and a loaded machine takes
  // about a second (more under a sanitizer) to start the pose pipeline that pairs the tactile frames: four seconds
  // leave the 50 frames a recording needs with room to spare.
  static std::vector<std::string> tactile(std::vector<std::string> more) {
    std::vector<std::string> args{"calib", "tactile", "--sn", kSn, "--seconds", "4", "--epochs", "2"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  bool staging_left() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.home())) {
      const std::string name = e.path().filename().string();
      if (e.is_directory() && name.starts_with("run_") && name.ends_with(".partial")) return true;
    }
    return false;
  }

  std::string pipe_;
  ZarnHome home_;
};

// Whether the terminal shows `text` `count` times within a deadline generous for a loaded machine.
bool shows(const OnTerminal& t, const std::string& text, std::size_t count = 1) {
  return testkit::wait_for_text([&] { return t.screen(); }, text, count, 90s);
}
std::string tail_of(const std::string& s) { return s.substr(s.size() > 3000 ? s.size() - 3000 : 0); }

// The terminal's line discipline once the run is over: reading and echoing lines again.
void expect_cooked(const OnTerminal& t) {
  const auto attrs = t.settings();
  ASSERT_TRUE(attrs);
  EXPECT_NE(attrs->c_lflag & ICANON, 0u) << "icanon";
  EXPECT_NE(attrs->c_lflag & ECHO, 0u) << "echo";
}

TEST_F(CalibTactileNetns, UnattendedJsonLinesIsTheReportAlone) {
  Running run = home_.start(tactile({"--jsonl", "--non-interactive"}));
  int code = -1;
  {
    Wearer wearer(pipe_, [&] { return run.err(); });
    code = run.wait();
  }
  ASSERT_EQ(code, 0) << run.err();
  const std::string out = run.out();
  ASSERT_EQ(count_of(out, "\n"), 1u) << out;
  const Json report = Json::parse(out);
  EXPECT_EQ(report["success"], true);
  EXPECT_EQ(report["sn"], kSn);
  EXPECT_EQ(report["poses_collected"], 4);
  EXPECT_EQ(report["installed"], true);
  const std::string err = run.err();
  EXPECT_NE(err.find("  collection time per action: 4.0s\n  training epochs: 2\n  install model: true\n"
                     "  prompts: automatically accepted (--non-interactive)\n  abort: press Ctrl+C\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Tactile calibration complete"), std::string::npos) << err;
  EXPECT_EQ(count_of(telemetry_queue_text(home_.home()), "status.tactile_calib"), 1u);
  // Unattended is not unguided: each motion is named and counted down to before its recording starts.
  for (const char* motion : kMotions) {
    const auto named = err.find(std::string(": ") + motion + "\n");
    ASSERT_NE(named, std::string::npos) << motion << "\n" << err;
    const auto counted = err.find("Recording starts in 1s...\n", named);
    EXPECT_LT(counted, err.find(std::string("Collecting ") + motion, named)) << motion << "\n" << err;
  }
}

TEST_F(CalibTactileNetns, KeysAtThePrompts) {
  auto t = home_.start_on_terminal(tactile({}), false);
  ASSERT_TRUE(t);
  Wearer wearer(pipe_, [&] { return t->screen(); });
  ASSERT_TRUE(shows(*t, kReady)) << tail_of(t->screen());
  EXPECT_NE(t->screen().find("Action 1 / 4: four_finger_L_thumb_in"), std::string::npos) << tail_of(t->screen());
  t->type("x");
  ASSERT_TRUE(shows(*t, "Invalid choice; please use one of the keys shown.")) << tail_of(t->screen());
  t->type("\x1b[A");
  ASSERT_TRUE(shows(*t, "Invalid key; please use one of the keys shown.")) << tail_of(t->screen());
  ASSERT_TRUE(shows(*t, kReady, 3)) << tail_of(t->screen());
  t->type(kEnter);
  ASSERT_TRUE(shows(*t, kReview)) << tail_of(t->screen());
  t->type("k");
  ASSERT_TRUE(shows(*t, "Action 2 / 4: claw_curl")) << tail_of(t->screen());
  ASSERT_TRUE(shows(*t, kReady, 4)) << tail_of(t->screen());
  t->type(kEnter);
  ASSERT_TRUE(shows(*t, kReview, 2)) << tail_of(t->screen());
  t->type("r");  // the same motion again
  ASSERT_TRUE(shows(*t, "Action 2 / 4: claw_curl", 2)) << tail_of(t->screen());
  ASSERT_TRUE(shows(*t, kReady, 5)) << tail_of(t->screen());
  EXPECT_EQ(t->screen().find("Action 3 / 4"), std::string::npos) << tail_of(t->screen());
  t->type(kEnter);
  ASSERT_TRUE(shows(*t, kReview, 3)) << tail_of(t->screen());
  t->type(kEnter);
  ASSERT_TRUE(shows(*t, "Action 3 / 4: abduction")) << tail_of(t->screen());
  ASSERT_TRUE(shows(*t, kReady, 6)) << tail_of(t->screen());
  t->type("q");
  EXPECT_EQ(t->wait(), 130) << tail_of(t->screen());
  EXPECT_NE(t->screen().find("tactile calibration cancelled"), std::string::npos) << tail_of(t->screen());
  EXPECT_EQ(t->out(), "");
  expect_cooked(*t);
}

// Raw mode makes Ctrl+C a key at a prompt: it answers "q" and is the run's first press too, whose cancelling
// stage then lets a second press end the process at once.
TEST_F(CalibTactileNetns, CtrlCAtAPromptCountsAsQ) {
  auto t = home_.start_on_terminal(tactile({}), false);
  ASSERT_TRUE(t);
  ASSERT_TRUE(shows(*t, kReady)) << tail_of(t->screen());
  t->type("\x03");
  EXPECT_EQ(t->wait(), 130) << tail_of(t->screen());
  for (const char* line : {"Cancelling tactile calibration; waiting for the SDK to finish safely...",
                           "  press Ctrl+C again to exit without waiting for the SDK"}) {
    EXPECT_NE(t->screen().find(line), std::string::npos) << line << "\n" << tail_of(t->screen());
  }
  EXPECT_NE(t->screen().find("tactile calibration cancelled"), std::string::npos) << tail_of(t->screen());
  expect_cooked(*t);
}

// A run that cannot prompt is refused before the glove is connected: a usage error, not a cancellation, and in the
// JSON modes the front end's error object with argv on standard error.
TEST_F(CalibTactileNetns, PromptsWithoutATerminalAreRefusedBeforeConnecting) {
  const Outcome r = home_.run(tactile({}));
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("tactile calibration prompts require an interactive terminal; use --non-interactive to "
                       "automatically accept prompts"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Zarn Glove tactile calibration"), std::string::npos) << "no banner: " << r.err;
  EXPECT_EQ(r.err.find("Action 1"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  const Outcome j = home_.run(tactile({"--json"}));
  EXPECT_EQ(j.code, 2) << j.err;
  EXPECT_EQ(j.out, "");
  const Json record = Json::parse(j.err);
  EXPECT_TRUE(record["error"]["argv"].is_array()) << j.err;
  EXPECT_EQ(record["error"]["argv"].back(), "--json") << j.err;
  EXPECT_TRUE(record["error"]["message"].get<std::string>().starts_with("tactile calibration prompts require")) << j.err;
}

TEST_F(CalibTactileNetns, OneSigintCancelsAndLeavesTheStagingDirectory) {
  Running run = home_.start({"calib", "tactile", "--sn", kSn, "--seconds", "5", "--non-interactive"});
  // The first motion's recording is in the staging directory by then.
  ASSERT_TRUE(run.wait_for_err("Collecting claw_curl", 90s)) << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130) << run.err();
  const std::string err = run.err();
  EXPECT_NE(err.find("\nCancelling tactile calibration; waiting for the SDK to finish safely...\n"
                     "  press Ctrl+C again to exit without waiting for the SDK\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("tactile calibration cancelled\n")) << err;
  EXPECT_EQ(run.out(), "");
  EXPECT_TRUE(staging_left());
  EXPECT_NE(telemetry_queue_text(home_.home()).find(R"("aborted")"), std::string::npos);
}

// A prompt holds the terminal in raw mode while the first SIGINT waits for it; the second ends the process.
TEST_F(CalibTactileNetns, TwoSigintsExitAtOnceAndRestoreTheTerminal) {
  auto t = home_.start_on_terminal(tactile({}), false);
  ASSERT_TRUE(t);
  ASSERT_TRUE(shows(*t, kReady)) << tail_of(t->screen());
  t->signal(SIGINT);
  ASSERT_TRUE(shows(*t, "press Ctrl+C again to exit without waiting for the SDK")) << tail_of(t->screen());
  t->signal(SIGINT);
  EXPECT_EQ(t->wait(), 130) << tail_of(t->screen());
  EXPECT_EQ(t->screen().find("tactile calibration cancelled"), std::string::npos) << tail_of(t->screen());
  EXPECT_EQ(t->out(), "");
  EXPECT_EQ(count_of(telemetry_queue_text(home_.home()), "status.tactile_calib"), 0u);
  expect_cooked(*t);
}

}  // namespace
}  // namespace calib_tactile_test
}  // namespace zarn::e2e::calib_tactile
