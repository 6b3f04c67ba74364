// What goes wrong with a ZH2 whose firmware speaks Zenoh, as its owner meets it: each hand played by `zarn-sim
// --zenoh-udp` in a network namespace of its own (tests/netns/with-devices.sh). Three runs of at most three hands
// each (see CMakeLists.txt; the scan asks one interface after another): a sound hand, one the scan cannot see (its
// discovery on another port) and one on the plain protocol; then the hands with capability faults. ZARN_E2E_HANDS
// names a run's hands in device order; a test whose hands are not in the run is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <zarn/nlohmann_json.hpp>

#include "zarn/client/zenoh/keys.hpp"
#include "zarn/client/zenoh/session_config.hpp"
#include "zarn/client/zenoh/session_open.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace zenoh_hand_errors_netns_test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSound = "ZH2K0181";
constexpr const char* kHidden = "ZH2K0182";
constexpr const char* kPlain = "ZH2K0183";
constexpr const char* kSilent = "ZH2K0189";
constexpr const char* kRestarting = "ZH2K0190";
constexpr const char* kReinstall = "reinstall with";
// An error the hand's own answer decides is shown within this, the command's start-up and scan included.
constexpr auto kErrorBound = 3s;

class ZenohHandErrorsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto words = [](const char* variable) {
      std::istringstream in(std::getenv(variable) != nullptr ? std::getenv(variable) : "");
      std::vector<std::string> out;
      for (std::string w; in >> w;) out.push_back(w);
      return out;
    };
    ips_ = words("ZARN_NETNS_DEVICE_IPS");
    hands_ = words("ZARN_E2E_HANDS");
    if (ips_.empty() || ips_.size() != hands_.size()) GTEST_SKIP() << "run by tests/netns/with-devices.sh (CMakeLists.txt)";
    home_.set_env("NO_COLOR", "1");
    home_.set_env("ZARN_TELEMETRY_DISABLE", "1");
  }

  bool has(std::string_view sn) const { return std::ranges::find(hands_, sn) != hands_.end(); }
  const std::string& ip_of(std::string_view sn) const {
    return ips_[static_cast<std::size_t>(std::ranges::find(hands_, sn) - hands_.begin())];
  }

  struct Timed {
    Outcome r;
    Clock::duration took;
  };
  Timed timed(const std::vector<std::string>& args) const {
    const auto start = Clock::now();
    Outcome r = home_.run(args);
    return {std::move(r), Clock::now() - start};
  }

  std::vector<std::string> ips_;
  std::vector<std::string> hands_;  // serial numbers, in the order of ips_
  ZarnHome home_;
};

// Each capability fault is the hand's own answer: shown as the device's error, at once (no wait for a shared
// session that nobody holds), without the "Internal error" wording or the hint to reinstall zarn. A hand that does
// not answer its capability query at all has given no answer that could not change (it may still be starting):
// it is asked again until the summary's own deadline (15 s), whose last attempt ends up to 1.5 s past it, and no
// longer, since nobody shares it and no shared session is waited for after it.
TEST_F(ZenohHandErrorsNetns, EachCapabilityFaultIsReportedAsTheHandsErrorWithinSeconds) {
  constexpr auto kSummaryDeadline = 15s + 1500ms;
  struct Case {
    const char* sn;
    const char* fault;
    const char* text;
    Clock::duration bound = kErrorBound;
  };
  const Case cases[] = {
      {"ZH2K0184", "wrong-page-index", "error: Zenoh capability node_types page index mismatch: requested 0, got 1"},
      {"ZH2K0185", "page-encoding-3", "error: Unsupported Zenoh capability node_types page encoding 3"},
      {"ZH2K0186", "17-nodes", "error: Failed to parse Zenoh capability nodes page 0 as postcard: "},
      {"ZH2K0187", "long-node-name", "error: Failed to parse Zenoh capability nodes page 0 as postcard: "},
      {"ZH2K0188", "long-resource-path", "error: Failed to parse Zenoh capability node_types page 0 as postcard: "},
      {kSilent, "silent-capability",
       "error: Failed to get Zenoh capabilities: Zenoh query error: summary failed: No reply from Zenoh queryable",
       kSummaryDeadline + kErrorBound},
  };
  std::size_t ran = 0;
  for (const Case& c : cases) {
    if (!has(c.sn)) continue;
    ++ran;
    SCOPED_TRACE(c.fault);
    const Timed t = timed({"get", "sim/counter", "--sn", c.sn});
    EXPECT_EQ(t.r.code, 1) << t.r.err;
    EXPECT_TRUE(t.r.err.starts_with(c.text)) << t.r.err;
    EXPECT_EQ(t.r.err.find("Internal error"), std::string::npos) << t.r.err;
    EXPECT_EQ(t.r.err.find(kReinstall), std::string::npos) << t.r.err;
    EXPECT_LT(t.took, c.bound) << t.r.err;
  }
  if (ran == 0) GTEST_SKIP() << "no faulty hand in this run";
}

// "no/such" is the same unknown path whichever backend reaches the hand: its own Zenoh, the plain protocol, and
// another process's bridge to it.
TEST_F(ZenohHandErrorsNetns, AnUnknownPathIsNotRecognizedOnEveryBackend) {
  if (!has(kSound)) GTEST_SKIP() << "the sound hands are in another run";
  const std::string text = "error: 'no/such' is not recognized; use `zarn resources` to list valid paths";
  for (const char* sn : {kSound, kPlain}) {
    SCOPED_TRACE(sn);
    const Timed t = timed({"get", "no/such", "--sn", sn});
    EXPECT_EQ(t.r.code, 1);
    EXPECT_TRUE(t.r.err.starts_with(text)) << t.r.err;
    EXPECT_LT(t.took, kErrorBound) << t.r.err;
  }
  Running holder = home_.start({"--jsonl", "sub", "joint_states", "--sn", kPlain});
  ASSERT_TRUE(holder.wait_for_err("Ctrl+C to stop)", 30s)) << holder.err();
  const Outcome through = home_.run({"get", "no/such", "--sn", kPlain});
  EXPECT_EQ(through.code, 1);
  EXPECT_TRUE(through.err.starts_with(text)) << through.err;
  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait(), 0) << holder.err();
}

// A hand that the broadcast scan cannot see is still reached at its own address, over Zenoh, and `ping` shows
// where: its address and the Zenoh port.
TEST_F(ZenohHandErrorsNetns, AnAddressOnTheZenohPortReachesAHandTheScanCannotSee) {
  if (!has(kSound)) GTEST_SKIP() << "the sound hands are in another run";
  const Outcome devices = home_.run({"--json", "devices"});
  ASSERT_EQ(devices.code, 0) << devices.err;
  EXPECT_EQ(devices.out.find(kHidden), std::string::npos) << "the hand must be out of the scan's reach: " << devices.out;

  const Timed t = timed({"--json", "ping", "--address", ip_of(kHidden) + ":7447"});
  ASSERT_EQ(t.r.code, 0) << t.r.err;
  const Json row = Json::parse(t.r.out)["devices"][0];
  EXPECT_EQ(row["sn"], kHidden) << row;
  EXPECT_EQ(row["status"], "ok") << row;
  EXPECT_EQ(row["transport"], "Zenoh") << row;
  EXPECT_EQ(row["device_ip"], ip_of(kHidden)) << row;
  EXPECT_EQ(row["data_port"], 7447) << row;
  EXPECT_LT(t.took, kErrorBound) << "no scan and no HELLO of the plain protocol first";

  const Outcome got = home_.run({"--json", "get", "sim/counter", "--address", ip_of(kHidden) + ":7447"});
  EXPECT_EQ(got.code, 0) << got.err;
}

// ZARN_ZENOH_PROTO is read before anything connects: a value zarn cannot connect with fails at once, naming the
// variable; tcp is tried at the hand's own address off this host (and fails there as a connect, this hand speaking
// UDP); udp is the default.
TEST_F(ZenohHandErrorsNetns, ZenohProtoIsCheckedBeforeAnyConnect) {
  if (!has(kSound)) GTEST_SKIP() << "the sound hands are in another run";
  struct Case {
    std::optional<std::string> value;
    int code;
    std::vector<std::string> in_err;
  };
  const std::string endpoint = "tcp/" + ip_of(kSound) + ":7447";
  const std::string refused = "ZARN_ZENOH_PROTO=";
  const Case cases[] = {
      {std::nullopt, 0, {}},
      {"udp", 0, {}},
      {"tcp", 1, {"error: Internal error: Protocol error: Zenoh native connect failed: ", "cannot connect: " + endpoint}},
      {"bogus", 2, {"error: ZARN_ZENOH_PROTO='bogus' is not a Zenoh protocol zarn connects with: expected udp or tcp "
                    "(unset: udp)"}},
      {"", 2, {"ZARN_ZENOH_PROTO='' is not", "expected udp or tcp"}},
      {"UDP", 2, {"ZARN_ZENOH_PROTO='UDP' is not", "expected udp or tcp"}},
      {"udp/", 2, {"ZARN_ZENOH_PROTO='udp/' is not", "expected udp or tcp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    home_.set_env("ZARN_ZENOH_PROTO", c.value);
    const Timed t = timed({"get", "sim/counter", "--sn", kSound});
    EXPECT_EQ(t.r.code, c.code) << t.r.err;
    for (const auto& text : c.in_err) EXPECT_NE(t.r.err.find(text), std::string::npos) << t.r.err;
    EXPECT_EQ(t.r.err.find("only sessions on this host"), std::string::npos) << t.r.err;
    EXPECT_EQ(t.r.err.find("router listen"), std::string::npos) << "a connect failure is no listen failure: " << t.r.err;
    if (c.code != 0) {
      EXPECT_LT(t.took, kErrorBound) << t.r.err;
    }
  }
  home_.set_env("ZARN_ZENOH_PROTO", std::nullopt);
}

// A serial number that nothing answers to: said within seconds, naming the serial and where it was looked for.
TEST_F(ZenohHandErrorsNetns, AnAbsentSerialNumberSaysWhatWasSearched) {
  if (!has(kSound)) GTEST_SKIP() << "the sound hands are in another run";
  const Timed t = timed({"get", "sim/counter", "--sn", "ZH2K0999"});
  EXPECT_EQ(t.r.code, 1);
  EXPECT_TRUE(t.r.err.starts_with("error: Device not found: no device with serial number ZH2K0999 answered (searched "
                                  "UDP discovery on "))
      << t.r.err;
  EXPECT_NE(t.r.err.find("shared sessions of this user on this host"), std::string::npos) << t.r.err;
  EXPECT_NE(t.r.err.find("run `zarn devices`"), std::string::npos) << t.r.err;
  EXPECT_EQ(t.r.err.find(kReinstall), std::string::npos) << t.r.err;
  EXPECT_LT(t.took, kErrorBound) << t.r.err;

  // At a terminal the search shows its spinner with the serial and the time it has taken.
  const Outcome at_terminal = home_.run_on_terminal({"get", "sim/counter", "--sn", "ZH2K0999"});
  EXPECT_EQ(at_terminal.code, 1);
  EXPECT_NE(at_terminal.err.find("connecting (sn=ZH2K0999)... (0s)"), std::string::npos) << at_terminal.err;
}

// The holder of a Zenoh hand declares its node token on the hand's router, where this user's other processes
// (here a session of the test's own) find it; the dump of such a hand has no data port.
TEST_F(ZenohHandErrorsNetns, TheHolderDeclaresItsNodeTokenAndTheDumpHasNoDataPort) {
  if (!has(kSound)) GTEST_SKIP() << "the sound hands are in another run";
  // The holder's router is found in the home's rendezvous directory.
  setenv("XDG_RUNTIME_DIR", (home_.root() / "run").c_str(), 1);
  Running holder = home_.start({"--jsonl", "sub", "sim/ticks", "--sn", kSound});
  ASSERT_TRUE(holder.wait_for_err("(Ctrl+C to stop)", 30s)) << holder.err();
  auto runtime = rt::Runtime::multi_thread().value();
  const auto tokens = runtime->block_on([]() -> asio::awaitable<std::vector<std::string>> {
    namespace zn = client::zenoh;
    std::vector<std::string> keys;
    auto config = zn::build_sharing_session_config(std::nullopt);
    if (!config) co_return keys;
    auto session = co_await zn::open_session_with_timeout(std::move(*config));
    if (!session) co_return keys;
    if (auto replies = (*session)->liveliness_get(zn::node_scan_key_expr(kSound))) {
      while (auto r = co_await replies->recv()) {
        if (r->result) keys.push_back(r->result->key_expr);
      }
    }
    (*session)->close();
    co_return keys;
  }());
  EXPECT_EQ(tokens, std::vector<std::string>{std::string("zarn/") + kSound + "/@node/1"});
  holder.signal(SIGINT);
  EXPECT_EQ(holder.wait(), 0) << holder.err();

  const Outcome dump = home_.shell(std::string("cd '") + home_.root().string() + "' && \"$ZARN\" logs dump --sn " + kSound);
  ASSERT_EQ(dump.code, 0) << dump.err;
  const Outcome port = home_.shell("cd '" + home_.root().string() +
                                   "' && grep -rho '\"data_port\": *[a-z0-9]*' --include='*.json' . | sort -u");
  EXPECT_EQ(port.out, "\"data_port\": null\n") << dump.out;
}

// A hand that restarts mid-stream (a power cut, then the same hand with a new session, which drops the old
// session's traffic unanswered): once the stream has been silent for 2 s, zarn finds the new session at the hand's
// own endpoint and ends the stream at once, saying why, instead of waiting out the old session's lease.
TEST_F(ZenohHandErrorsNetns, AHandThatRestartsMidStreamEndsTheStreamAtOnceSayingSo) {
  const char* pid_file = std::getenv("ZARN_E2E_SIM_PID_FILE");
  if (pid_file == nullptr || !has(kRestarting)) GTEST_SKIP() << "needs the restarting hand and its pid file";
  Running run = home_.start({"--jsonl", "sub", "sim/ticks", "--sn", kRestarting});
  ASSERT_TRUE(run.wait_for_err("(Ctrl+C to stop)", 30s)) << run.err();
  ASSERT_TRUE(run.wait_for_out("\n", 10s));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto killed = Clock::now();
  EXPECT_EQ(run.wait(), 1) << run.err();
  EXPECT_LT(Clock::now() - killed, 2s + kErrorBound) << "the silence that asks, and a margin";
  EXPECT_NE(run.err().find("no frame for 2 s; the stream ends if the device stays silent for its whole lease"),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find(" frames: the device restarted (a new Zenoh session answers at its own endpoint)"),
            std::string::npos)
      << run.err();
}

}  // namespace
}  // namespace zenoh_hand_errors_netns_test
}  // namespace zarn::e2e
