// Hand resource access against a simulated ZH2 with its fingertip tactile modules fitted.

#include <gtest/gtest.h>

#include "device/postcard_bytes.hpp"
#include "zarn/sim/sim_device.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/device/comm_diag.hpp"
#include "zarn/sdk/hand/hand_access.hpp"

namespace zarn::sdk {
namespace hand_access_test {  // its own names in the unity unit it shares
namespace {

using sim::test::connect_sim;
using test::postcard;
using core::schemas::MitParam;

// Request type that the rule in refuse_sets matches, so the GETs of the same test are still
// answered as usual.
constexpr std::uint8_t kSet = 0x22;
// Status the simulated device answers a refused SET with; the tactile helpers turn it into
// HandErrorKind::TactileOffline.
constexpr std::uint16_t kNodeOfflineStatus = 21;

// Members are destroyed in reverse order, so dev goes before the simulator it talks to. dev stays
// empty when the connection fails, which is why each test asserts it first.
struct Hand {
  std::unique_ptr<sim::test::SimDevice> sim;
  std::optional<Device> dev;
};

Hand fitted_hand(std::string sn) {
  Hand h;
  // The ASSERTs return from this lambda only: a failed fitting is recorded, but the connection is
  // still attempted. sn is copied here because it is needed again below.
  h.sim = connect_sim(sim::DeviceType::Zh2, {.sn = sn, .setup = [](sim::DeviceModel& m) {
    ASSERT_TRUE(sim::fit_fingertip_tactile(m).has_value());
    ASSERT_TRUE(sim::add_hand_diagnostics(m).has_value());
  }});
  if (h.sim) h.dev = Device::create(h.sim->client, true);
  stop_comm_diag_task(sn);
  return h;
}

// Writes the value straight into the simulator's model, not through the SDK. A failed ASSERT
// leaves this helper only, and the calling test goes on.
void set(Hand& h, std::string_view path, std::vector<std::uint8_t> value) {
  ASSERT_TRUE(h.sim->sim->model().set_value(path, std::move(value)).has_value()) << path;
}

// Installs a rule that refuses SETs with the node-offline status. An nth of 3 lets two SETs pass
// and refuses the third; 0 is passed where the very next SET has to fail without counting. Nothing
// here takes the rule away again.
void refuse_sets(Hand& h, std::uint32_t nth) {
  sim::Faults f;
  sim::ReplyRule r;
  r.request_type = kSet;
  r.nth = nth;
  r.status = kNodeOfflineStatus;
  f.rules.push_back(r);
  h.sim->sim->set_faults(f);
}

TEST(HandAccess, FixedLengthReadsTakeExactlyTwentyEntries) {
  auto h = fitted_hand("ZH2K7801");
  ASSERT_TRUE(h.dev);
  auto gains = get_mit_params(*h.dev);
  ASSERT_TRUE(gains.has_value()) << gains.error().to_string();
  EXPECT_EQ(gains->size(), 20u);
  EXPECT_EQ(get_control_mode(*h.dev).value().size(), 20u);
  EXPECT_EQ(get_effort_limit(*h.dev).value().size(), 20u);

  // One below and one above the fixed length. Both scripted replies are well-formed lists, so it
  // is the entry count that gets them refused, for example "expected 20 entries, got 19".
  for (std::size_t n : {19u, 21u}) {
    h.sim->sim->model().set_read_script("mit_params",
                                        {postcard(core::schemas::MitParams{std::vector<MitParam>(n, MitParam{1, 0.1f})})});
    auto short_list = get_mit_params(*h.dev);
    ASSERT_FALSE(short_list.has_value()) << n;
    EXPECT_EQ(short_list.error().kind, SdkErrorKind::DeserializeError);
    EXPECT_EQ(short_list.error().to_string(),
              "Deserialization error: GET mit_params: expected 20 entries, got " + std::to_string(n));
  }
}

TEST(HandAccess, HandednessOfTheDevice) {
  auto h = fitted_hand("ZH2K7802");
  ASSERT_TRUE(h.dev);
  EXPECT_EQ(get_handedness(*h.dev).value(), Handedness::Right);
  set(h, "handedness", {0});
  // The read itself succeeds with 0, but 0 names neither side, so the helper returns an error
  // instead of picking a hand.
  auto generic = get_handedness(*h.dev);
  ASSERT_FALSE(generic.has_value());
  EXPECT_EQ(generic.error().to_string(),
            "device reports no left/right side (handedness=0; 0=generic, 1=left, 2=right)");
}

TEST(HandAccess, TactileStatusQuery) {
  auto h = fitted_hand("ZH2K7803");
  ASSERT_TRUE(h.dev);
  EXPECT_EQ(query_tactile_status(*h.dev, Finger::Index).value(), (TactileStatus{0, 0}));  // a standard sensor, idle
  // The model's resource shows what the query wrote to the device: the single byte 1.
  EXPECT_EQ(h.sim->sim->model().resource("index/tactile/tactile_query_status")->value,
            (std::vector<std::uint8_t>{1}))
      << "the query is an EXECUTE";

  struct Case {
    std::uint8_t state, type;
    HandErrorKind want;
  };
  // State 255 is told apart from other unacceptable values: 255 with type 1 is a timeout, while
  // the pairs 3/1 and 1/2 are invalid.
  for (const Case c : {Case{3, 1, HandErrorKind::TactileStatusInvalid}, Case{1, 2, HandErrorKind::TactileStatusInvalid},
                       Case{255, 1, HandErrorKind::TactileStatusTimeout}}) {
    set(h, "thumb/tactile/tactile_state", {c.state});
    set(h, "thumb/tactile/tactile_type", {c.type});
    auto r = query_tactile_status(*h.dev, Finger::Thumb);
    ASSERT_FALSE(r.has_value()) << int(c.state) << "/" << int(c.type);
    EXPECT_EQ(r.error().kind, c.want) << r.error().to_string();
  }

  // The device refuses with status 21 ("Node offline"): the caller is told which fingertip is off the bus.
  refuse_sets(h, 0);
  // Comes last in the test because the refusing rule stays installed.
  auto refused = query_tactile_status(*h.dev, Finger::Ring);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HandErrorKind::TactileOffline);
  EXPECT_EQ(refused.error().to_string(),
            "tactile node offline: ring (node not on the bus; check that the fingertip module is connected)");
}

TEST(HandAccess, NodeOfflineNamesTheFinger) {
  EXPECT_EQ(map_tactile_node_offline(SdkError::node_offline("Node offline"), Finger::Ring).to_string(),
            "tactile node offline: ring (node not on the bus; check that the fingertip module is connected)");
  // Fingers count from the thumb at 0, so 2 is the middle finger.
  EXPECT_EQ(map_tactile_node_offline(SdkError::node_offline("Node offline"), Finger{2}).text, "middle");
  // Any error but node-offline must come back unchanged, without a finger's name added.
  for (const HandError& other : {HandError(SdkError::disconnected()), HandError(SdkError::path_not_found("x/y")),
                                 HandError::tactile_status_timeout()}) {
    EXPECT_EQ(map_tactile_node_offline(other, Finger::Ring), other);
  }
}

TEST(HandAccess, CalibrateAllStopsAtTheFirstFailingFinger) {
  auto h = fitted_hand("ZH2K7804");
  ASSERT_TRUE(h.dev);
  refuse_sets(h, 3);  // the third SET: the middle finger's
  auto r = tactile_calibrate_all(*h.dev);
  ASSERT_FALSE(r.has_value());
  // The refusal is the node-offline status, so it names the middle fingertip as offline.
  EXPECT_EQ(r.error().kind, HandErrorKind::TactileOffline) << r.error().to_string();
  // A calibrate resource that is no longer empty was written. The refused SET leaves the middle
  // finger's empty, and the ring and pinky being empty too shows that the loop ended there rather
  // than skipping one finger.
  for (auto [finger, calibrated] : {std::pair{"thumb", true}, {"index", true}, {"middle", false}, {"ring", false},
                                    {"pinky", false}}) {
    const auto value = h.sim->sim->model().resource(std::string(finger) + "/tactile/tactile_calibrate")->value;
    EXPECT_EQ(!value.empty(), calibrated) << finger;
  }
}

TEST(HandAccess, MotorEnableAndDisableAreLoggedEmptySets) {
  auto h = fitted_hand("ZH2K7805");
  ASSERT_TRUE(h.dev);
  // Has to exist before the calls whose log lines it collects.
  rt::log::Capture cap;
  ASSERT_TRUE(motor_enable(*h.dev).has_value());
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_sdk::device", "[right] SET motor_enable = [] -> ok"));
  // A hand without the switch: the refusal comes back, the line says so.
  ASSERT_TRUE(h.sim->sim->model().remove_resource("motor_disable"));
  auto r = motor_disable(*h.dev);
  ASSERT_FALSE(r.has_value());
  // The expected text stops after "err: ", so the wording of the refusal is left open.
  EXPECT_TRUE(cap.contains(rt::log::Level::Info, "zarn_sdk::device", "[right] SET motor_disable = [] -> err: "));
}

}  // namespace
}  // namespace hand_access_test
}  // namespace zarn::sdk
