// Tactile zeroing of a simulated ZH2's fingertip sensors through the SDK's real status and calibrate calls: the
// worker's checks, commands and completion poll, its timing rules on an injected clock, and the driver's
// guidance, Ctrl+C and failure paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "viz/hand/zero.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sim/fingertip_tactile.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::cli::viz {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::uint16_t kQueryStatus = 1, kCalibrate = 4;  // the nodes' resource ids

// A simulated ZH2 with its five fingertip tactile nodes, set by the nodes' switches.
struct ZeroHand {
  std::unique_ptr<sim::test::SimDevice> d;

  explicit ZeroHand(std::vector<std::string> switches) {
    d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [&](sim::DeviceModel& m) {
      ASSERT_TRUE(sim::fit_fingertip_tactile(m).has_value());
      for (const std::string& s : switches) ASSERT_EQ(sim::fitted_fingertip_tactile(m)->apply(s), "ok") << s;
    }});
  }
  bool ok() const { return d && d->device; }
  const sdk::Device& device() const { return *d->device; }

  // The finger of each request (first sends only, in order) the host made to the nodes' `resource`.
  std::vector<std::size_t> requests(std::uint16_t resource, steady_clock::time_point after = {}) const {
    std::vector<std::size_t> out;
    for (const auto& f : d->sim->log().received()) {
      const auto& h = f.header;
      if (h.msg_type != client::msg::SET || (h.flags & 1) != 0 || f.at < after || f.payload.size() < 5) continue;
      if (h.node_id == 0 || h.node_id % 5 != 0 || h.node_id > 25) continue;
      if ((f.payload[3] | f.payload[4] << 8) == resource) out.push_back(h.node_id / 5 - 1);
    }
    return out;
  }
};

// The worker's clock runs on real time plus every sleep asked for, which takes no real time: the ten seconds of
// a timeout pass in the time the status queries take. Each sleep is kept with the time the worker last read.
struct FakeTime {
  std::mutex mu;
  steady_clock::duration slept{};
  std::optional<steady_clock::time_point> first;  // the worker's start of the completion poll
  steady_clock::time_point last{};
  std::vector<std::pair<steady_clock::time_point, nanoseconds>> sleeps;
  std::function<void(std::size_t)> on_sleep;  // called with the sleep's number (from 1), before it passes

  steady_clock::time_point now() {
    std::lock_guard lock(mu);
    last = steady_clock::now() + slept;
    if (!first) first = last;
    return last;
  }
  ZeroHooks hooks() {
    ZeroHooks h;
    h.now = [this] { return now(); };
    h.sleep = [this](nanoseconds d) {
      std::size_t n = 0;
      {
        std::lock_guard lock(mu);
        sleeps.emplace_back(last, d);
        n = sleeps.size();
      }
      if (on_sleep) on_sleep(n);
      std::lock_guard lock(mu);
      slept += d;
    };
    return h;
  }
};

ZeroCancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Standard error written to a file while it lives; the SDK's diagnostic records stay out of it.
class StderrCapture {
 public:
  StderrCapture() {
    rt::log::set_default_level(rt::log::Level::Warn);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    rt::log::reset_levels();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() / ("zarn-zero-stderr-" + std::to_string(::getpid()));
  int saved_ = -1;
};

std::expected<ZeroOutcome, Error> drive(const sdk::Device& hand, ZeroHooks hooks) {
  rt::RuntimeOptions options;
  options.workers = 2;
  auto runtime = rt::Runtime::multi_thread(std::move(options)).value();
  return runtime->block_on(run_tactile_zero(hand, make_viz_config(), std::move(hooks)));
}

const std::vector<std::size_t> kAllFive = {0, 1, 2, 3, 4};

TEST(TactileZero, ExpectedModels) {
  EXPECT_TRUE(check_tactile_model(sdk::Finger::Thumb, 1));
  EXPECT_TRUE(check_tactile_model(sdk::Finger::Pinky, 0));
  EXPECT_EQ(check_tactile_model(sdk::Finger::Thumb, 0).error().message(),
            "thumb tactile sensor reported model standard; expected thumb");
  EXPECT_EQ(check_tactile_model(sdk::Finger::Middle, 1).error().message(),
            "middle tactile sensor reported model thumb; expected standard");
}

TEST(TactileZero, AllIdleIsReadyAfterFiveCommandsAndOnePoll) {
  ZeroHand hand({"calibrate-ms=0"});
  ASSERT_TRUE(hand.ok());
  FakeTime time;
  StderrCapture err;
  auto r = drive(hand.device(), time.hooks());
  const std::string printed = err.text();
  ASSERT_TRUE(r.has_value()) << r.error().alternate();
  EXPECT_EQ(*r, ZeroOutcome::Ready);
  EXPECT_EQ(printed,
            "Tactile zero: keep all five fingertip surfaces unloaded.\n"
            "Tactile zero: checking sensors and capturing the runtime baseline...\n"
            "Tactile zero: ready.\n");
  EXPECT_EQ(hand.requests(kCalibrate), kAllFive);
  std::vector<std::size_t> queries = kAllFive;  // the pre-check, then one completion check
  queries.insert(queries.end(), kAllFive.begin(), kAllFive.end());
  EXPECT_EQ(hand.requests(kQueryStatus), queries);
  EXPECT_TRUE(time.sleeps.empty());
}

// The timeout of the viz settings, ten seconds, on the injected clock; no sleep ends past it.
TEST(TactileZero, StuckFingersTimeOutNamingThemAndNoSleepPassesTheLimit) {
  const auto config = make_viz_config();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"calibrate-ms=0", "stuck=index"}, "index"},
      {{"calibrate-ms=0", "stuck=ring,pinky"}, "ring, pinky"},
  };
  for (const auto& [switches, names] : cases) {
    SCOPED_TRACE(names);
    ZeroHand hand(switches);
    ASSERT_TRUE(hand.ok());
    FakeTime time;
    auto r = zero_tactile_sensors(hand.device(), config.zero_poll_interval, config.zero_timeout, new_flag(),
                                  time.hooks());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alternate(), "tactile zeroing did not finish within 10.0 s; still calibrating: " + names);

    ASSERT_FALSE(time.sleeps.empty());
    nanoseconds total{};
    for (const auto& [at, d] : time.sleeps) {
      EXPECT_LE(d, config.zero_poll_interval);
      // The last reading plus the sleep: the queries' real time and every sleep before, within the limit.
      EXPECT_LE(at + d, *time.first + config.zero_timeout) << "a sleep past the time left";
      // Each sleep is a poll interval, or the rest up to the limit when less is left (the queries take real
      // time, so how many full intervals fit depends on the machine).
      EXPECT_EQ(d, std::min<nanoseconds>(config.zero_poll_interval, *time.first + config.zero_timeout - at));
      total += d;
    }
    EXPECT_LE(total, config.zero_timeout);
  }
}

TEST(TactileZero, PreCheckAndCommandFailures) {
  struct Case {
    std::vector<std::string> switches;
    std::string error;
    std::vector<std::size_t> commanded;
  };
  const Case cases[] = {
      {{"other-model=thumb"}, "thumb tactile sensor reported model standard; expected thumb", {}},
      {{"other-model=ring"}, "ring tactile sensor reported model thumb; expected standard", {}},
      {{"calibrate-ms=60000", "busy=middle"}, "middle tactile sensor is already calibrating; retry when it is ready", {}},
      {{"refuse=middle"},
       "tactile zeroing may be partial because not all five calibration commands were accepted: sdk error: "
       "Device busy",
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ZeroHand hand(c.switches);
    ASSERT_TRUE(hand.ok());
    auto r = zero_tactile_sensors(hand.device(), 100ms, 10s, new_flag());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().alternate().starts_with(c.error)) << r.error().alternate();
    EXPECT_EQ(hand.requests(kCalibrate), c.commanded) << "fingers after a refusal are not commanded";
  }
}

// A status query the device refuses (its node off the bus), before the commands and while waiting.
TEST(TactileZero, StatusQueryFailuresNameTheFingerAndTheStep) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {1, "failed to check thumb tactile sensor before zeroing: tactile node offline: thumb"},
      // five pre-check queries and five commands, then the first completion check
      {12, "tactile zeroing was started but index completion status could not be read: tactile node offline: index"},
  };
  for (const auto& [nth, error] : cases) {
    ZeroHand hand({"calibrate-ms=60000"});
    ASSERT_TRUE(hand.ok());
    sim::Faults f;
    sim::ReplyRule rule;
    rule.request_type = client::msg::SET;
    rule.nth = nth;
    rule.status = 21;  // node offline
    f.rules.push_back(rule);
    hand.d->sim->set_faults(f);
    auto r = zero_tactile_sensors(hand.device(), 100ms, 10s, new_flag());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().alternate().starts_with(error)) << r.error().alternate();
  }
}

TEST(TactileZero, TheCancelFlagStopsTheWorkerBeforeItsNextQuery) {
  {
    ZeroHand hand({});
    ASSERT_TRUE(hand.ok());
    auto flag = new_flag();
    flag->store(true);
    EXPECT_TRUE(zero_tactile_sensors(hand.device(), 100ms, 10s, flag).has_value());
    EXPECT_TRUE(hand.requests(kQueryStatus).empty());
    EXPECT_TRUE(hand.requests(kCalibrate).empty());
  }
  ZeroHand hand({"calibrate-ms=0", "stuck=index"});
  ASSERT_TRUE(hand.ok());
  auto flag = new_flag();
  FakeTime time;
  time.on_sleep = [&](std::size_t n) {
    if (n == 2) flag->store(true);
  };
  EXPECT_TRUE(zero_tactile_sensors(hand.device(), 100ms, 10s, flag, time.hooks()).has_value());
  EXPECT_EQ(time.sleeps.size(), 2u);
  EXPECT_EQ(hand.requests(kQueryStatus).size(), 15u) << "the pre-check and two completion checks, no more";
}

// Ctrl+C (a real SIGINT, raised while the worker sleeps between checks) stops the worker at its next check; the
// driver waits for it and ends with a success.
TEST(TactileZero, CtrlCDuringTheWaitStopsTheWorkerAndSucceeds) {
  ZeroHand hand({"calibrate-ms=0", "stuck=index"});
  ASSERT_TRUE(hand.ok());
  FakeTime time;
  StderrCapture err;
  steady_clock::time_point woke{};
  time.on_sleep = [&](std::size_t n) {
    if (n != 2) return;
    std::raise(SIGINT);
    // Sleeping on until the driver has set the flag (it prints the interruption line just after).
    sim::test::eventually([&] { return err.text().find("interrupted; waiting") != std::string::npos; });
    woke = steady_clock::now();
  };
  auto r = drive(hand.device(), time.hooks());
  const std::string printed = err.text();
  ASSERT_TRUE(r.has_value()) << r.error().alternate();
  EXPECT_EQ(*r, ZeroOutcome::Interrupted);
  EXPECT_NE(printed.find("Tactile zero: checking sensors and capturing the runtime baseline...\n"
                         "\ninterrupted; waiting for any in-flight tactile zero operation...\n"
                         "interrupted, disconnecting...\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("ready"), std::string::npos);
  EXPECT_EQ(time.sleeps.size(), 2u);
  EXPECT_TRUE(hand.requests(kQueryStatus, woke).empty()) << "no status query after the sleep the press came in";
}

TEST(TactileZero, DriverFailures) {
  {
    // Ctrl+C cannot be listened for: the step ends before any device command.
    ZeroHand hand({});
    ASSERT_TRUE(hand.ok());
    ZeroHooks hooks;
    hooks.listen_ctrl_c = [] { return std::expected<rt::CtrlCListener, std::error_code>(
                                   std::unexpected(std::error_code(EMFILE, std::generic_category()))); };
    StderrCapture err;
    auto r = drive(hand.device(), hooks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alternate(), "failed to listen for Ctrl+C during tactile zeroing: Too many open files");
    EXPECT_TRUE(hand.requests(kQueryStatus).empty());
  }
  {
    // The worker's own error ends the step, without "ready".
    ZeroHand hand({"other-model=pinky"});
    ASSERT_TRUE(hand.ok());
    StderrCapture err;
    auto r = drive(hand.device(), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alternate(), "pinky tactile sensor reported model thumb; expected standard");
    EXPECT_EQ(err.text().find("ready"), std::string::npos);
  }
  {
    // A worker that did not complete.
    ZeroHand hand({"calibrate-ms=0", "stuck=index"});
    ASSERT_TRUE(hand.ok());
    ZeroHooks hooks;
    hooks.sleep = [](nanoseconds) { throw std::runtime_error("worker lost"); };
    StderrCapture err;
    auto r = drive(hand.device(), hooks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().alternate(), "tactile zero worker failed: task failed: worker lost");
  }
}

}  // namespace
}  // namespace zarn::cli::viz
