// The ZH2 hand's joint streams, its MIT-gain check and the read-back at attach: the helpers as tables, the
// handlers on channels of the test's own, and end to end against a simulated hand through the hub and the SDK
// manager.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "devices/zarn_hand_2/hand_resources.hpp"
#include "devices/zarn_hand_2/handlers.hpp"
#include "glove/handler_support.hpp"
#include "manager/manager_support.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"
#include "zarn/sdk/subscription_hub/hub_client.hpp"
#include "zarn/sim/sim_device.hpp"

namespace zarn::sdk::zh2 {
namespace zh2_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using core::schemas::JointDiagnosticsFrame;
using core::schemas::JointStateFrame;
using core::schemas::MitParam;
using core::schemas::MitParams;
using core::schemas::RealtimeStreamEntry;
using core::schemas::RealtimeStreamFrame;
using glove::message_of;
using glove::next_of;
using glove::Receiver;
using glove::wait_for;
namespace log = rt::log;

// One worker thread is enough here, because the tests wait on their own thread, outside the
// runtime, while a handler task runs.
rt::RuntimeHandle runtime() {
  rt::RuntimeOptions o;
  o.workers = 1;
  return *rt::Runtime::multi_thread(std::move(o));
}

TEST(Zh2Numbering, JointIndexesAndLabels) {
  // Nodes count from 1, five to a finger, and the fifth of each finger is no joint. Node 6 is
  // finger (6-1)/5 = 1, place (6-1)%5 = 0, so joint 1*4+0 = 4; node 24 gives 4*4+3 = 19. Node 5
  // has place 4 and so no joint, and 0 and 26 lie outside the 25 nodes.
  const std::pair<std::uint16_t, std::optional<std::size_t>> index[] = {
      {0, std::nullopt}, {1, 0}, {4, 3}, {5, std::nullopt}, {6, 4}, {24, 19}, {25, std::nullopt}, {26, std::nullopt}};
  for (const auto& [node, joint] : index) EXPECT_EQ(zh2_joint_index(node), joint) << node;
  // Joints run four to a finger with the S number counted from 1: joint 7 is finger 7/4 = 1, the
  // index, and S(7%4+1) = S4.
  const std::pair<std::size_t, std::string_view> labels[] = {{0, "thumb_S1"}, {7, "index_S4"}, {19, "pinky_S4"}};
  for (const auto& [joint, text] : labels) EXPECT_EQ(zh2_joint_label(joint), text) << joint;
}

// Builds a polled snapshot in which each node's numbers spell out its place, so that a swapped
// finger or node index shows up as a wrong value. Finger 3, node 4 gets rate 34 and timeouts 304.
CommDiagSnapshot sampled_at(std::chrono::system_clock::time_point read) {
  CommDiagSnapshot s;
  s.payload_present = true;
  s.last_success = read;
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t n = 0; n < 5; ++n) {
      auto& node = s.diagnostics.fingers[f].nodes[n];
      node.response_rate_pct = static_cast<std::uint8_t>(10 * f + n);
      node.timeout_total = static_cast<std::uint32_t>(100 * f + n);
      // Only fifth nodes are online, and the middle finger's is not, so the expected mask has a
      // gap that a reversed or shifted bit order could not hide behind an all-ones value. The
      // joint nodes stay 0 and must not leak into it.
      node.online = (n == 4 && f != 2) ? 1 : 0;
    }
  }
  return s;
}

TEST(Zh2CommSummary, AgeSaturationAndAbsentParts) {
  // A fixed time is passed in as now, so the ages come out exact whatever the wall clock says.
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
  {
    SCOPED_TRACE("read 70 s and 1.5 s ago, and in the future");
    // 65535 is kept for "never sampled", so a real age stops one below it: 70 s is 70000 ms and
    // becomes 65534, while 1500 ms passes unchanged. A read time later than now has no valid age
    // and also gives 65535.
    EXPECT_EQ(build_comm_summary(sampled_at(now - 70s), now).age_ms, 65534);
    EXPECT_EQ(build_comm_summary(sampled_at(now - 1500ms), now).age_ms, 1500);
    EXPECT_EQ(build_comm_summary(sampled_at(now + 1ms), now).age_ms, 65535);
  }
  {
    SCOPED_TRACE("tips: online mask, rates and timeouts of node 4 of each finger");
    const auto s = build_comm_summary(sampled_at(now), now);
    // Bit f stands for finger f, lowest bit for the thumb. Fingers 0, 1, 3 and 4 are online, which
    // gives 1 + 2 + 8 + 16 = 27, or 0b11011.
    EXPECT_EQ(s.tactile_online_mask, 0b11011);
    EXPECT_EQ(s.tactile_response_rate_pct, (std::array<std::uint8_t, 5>{4, 14, 24, 34, 44}));
    EXPECT_EQ(s.tactile_timeout_total, (std::array<std::uint32_t, 5>{4, 104, 204, 304, 404}));
  }
  {
    SCOPED_TRACE("counters saturate; none of the RPC counters without them");
    CommDiagSnapshot s;
    s.last_success = now;  // a time without a payload still means never sampled
    // Two of these do not fit their output fields: 5,000,000,000 is above the 32-bit maximum and
    // 70,000 above the 16-bit one. Both must stop at the maximum; a plain cast would wrap 70,000
    // to 4464. The small values differ from each other so that mixed-up fields are noticed.
    s.stream_totals = {.received = 5'000'000'000, .missed = 7, .duplicates = 3, .reordered = 70'000, .dropped = 9};
    s.host_loss = 125;
    s.failed_polls = 4;
    const auto out = build_comm_summary(s, now);
    EXPECT_EQ(out.age_ms, 65535);
    EXPECT_EQ(out.tactile_online_mask, 0);
    EXPECT_EQ(out.e2e_received, 4294967295u);
    EXPECT_EQ(out.e2e_lost, 7u);
    EXPECT_EQ(out.e2e_reordered, 65535);
    EXPECT_EQ(out.e2e_duplicates, 3);
    EXPECT_EQ(out.e2e_window_loss_x100, 125);
    EXPECT_EQ(out.comm_get_failures, 4);
    EXPECT_EQ(out.sdk_dropped, 9u);
    EXPECT_EQ(std::tie(out.rpc_total, out.rpc_retries, out.rpc_timeouts), std::make_tuple(0u, 0, 0));
    // The RPC counters are optional, and the same snapshot is summed up again with them present.
    // 2^40 requests saturate at 32 bits and 100,000 timeouts at 16 bits, while 2 retries pass
    // through.
    s.link_counters = LinkCounters{.requests = 1ull << 40, .retries = 2, .timeouts = 100'000};
    const auto rpc = build_comm_summary(s, now);
    EXPECT_EQ(std::tie(rpc.rpc_total, rpc.rpc_retries, rpc.rpc_timeouts), std::make_tuple(4294967295u, 2, 65535));
  }
  {
    SCOPED_TRACE("node statistics");
    const auto s = sampled_at(now);
    // Node numbers are the 1-based ones of the frames, so 0 and 26 fall outside the table and must
    // give zeros, not a neighbour's values.
    EXPECT_EQ(node_comm_stats(s, 0), std::make_pair(std::uint8_t{0}, 0u));
    EXPECT_EQ(node_comm_stats(s, 26), std::make_pair(std::uint8_t{0}, 0u));
    EXPECT_EQ(node_comm_stats(s, 5), std::make_pair(std::uint8_t{4}, 4u)) << "the thumb's tactile module";
    EXPECT_EQ(node_comm_stats(s, 25), std::make_pair(std::uint8_t{44}, 404u)) << "the pinky's";
    // Node 7 is finger (7-1)/5 = 1, place (7-1)%5 = 1, hence rate 10*1+1 = 11 and timeouts 100*1+1
    // = 101. Unlike the joint index, this lookup also accepts the tactile nodes 5 and 25.
    EXPECT_EQ(node_comm_stats(s, 7), std::make_pair(std::uint8_t{11}, 101u));
    EXPECT_EQ(node_comm_stats(CommDiagSnapshot{}, 7), std::make_pair(std::uint8_t{0}, 0u));
  }
}

// Makes a realtime frame with one entry per node number given; an empty list gives a valid frame
// without joints. The sequence number goes in the header, where the tests find it again in the
// handler's output.
RealtimeStreamFrame frame_of(std::uint32_t seq, std::vector<std::uint8_t> nodes) {
  RealtimeStreamFrame f{{seq, 1000 + seq, "rt"}, 99, {}};
  for (auto n : nodes) {
    RealtimeStreamEntry e{n, 0x10u + n, 0.1f * n, 0.2f * n, 0.3f * n, 0.4f * n, 24.0f, 40.0f,
                          static_cast<std::uint16_t>(n)};
    f.joints.push_back(e);
  }
  return f;
}

TEST(Zh2Handlers, LagsBadInputEmptyFramesAndTheEnd) {
  auto rt = runtime();
  const std::string serial = "ZH2T" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  auto store = param_store_new_empty(serial, "", kDeviceZh2);

  {
    SCOPED_TRACE("a lag of 5 is logged and counted under (serial, joint_states)");
    log::Capture cap;
    // The counter may already hold drops from before under this key, so the test compares the
    // growth, not the total.
    const auto before = stream_stats_entry(serial, "joint_states")->dropped.load();
    // The channel keeps 4 messages and 9 are sent before the handler gets its receiver, so the lag
    // does not depend on timing: 9 - 4 = 5 are lost, sequence numbers 0 to 4, and the first one
    // left is 5.
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(4);
    for (std::uint32_t n = 0; n < 9; ++n) ASSERT_TRUE(tx.send(message_of(frame_of(n, {1}))));
    auto out = joint_states_factory(std::move(rx), store, {}, rt);
    ASSERT_TRUE(out);
    EXPECT_EQ(next_of<JointStateFrame>(*out).header.seq, 5u);
    // No waiting is needed for the log and the counter: the receiver meets the lag before it can
    // read frame 5, and frame 5 has already come out.
    EXPECT_EQ(cap.count(log::Level::Warn, kHandlersTarget, "joint_states: lagged 5 messages"), 1u);
    EXPECT_EQ(stream_stats_entry(serial, "joint_states")->dropped.load() - before, 5u);

    // An undecodable frame is skipped; an empty one gives an empty frame. Both are sent only once the handler
    // has taken the frames still queued, so that the small input channel cannot overflow again.
    for (std::uint32_t n = 6; n < 9; ++n) EXPECT_EQ(next_of<JointStateFrame>(*out).header.seq, n);
    // In postcard's variable-length numbers a set top bit promises another byte, so a lone 0xFF
    // ends in the middle of a number and cannot be decoded.
    ASSERT_TRUE(tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xFF})));
    ASSERT_TRUE(tx.send(message_of(frame_of(77, {}))));
    const auto empty = next_of<JointStateFrame>(*out);
    // Frame 77 being the very next output shows two things: the bad message produced nothing, and
    // it did not end the handler.
    EXPECT_EQ(empty.header.seq, 77u);
    EXPECT_EQ(empty.num_joints, 0);
    EXPECT_TRUE(empty.joints.empty());
    EXPECT_TRUE(cap.contains(log::Level::Warn, kHandlersTarget, "joint_states: deserialize RealtimeStreamFrame failed: "));
  }
  {
    SCOPED_TRACE("diagnostics of an empty frame carry a full summary; the task ends at its next publish");
    // With room for 16 messages this input cannot lag, so the only thing under test is the
    // handler's reaction to its frames.
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = joint_diagnostics_factory(std::move(rx), store, {}, rt);
    ASSERT_TRUE(out);
    ASSERT_TRUE(tx.send(message_of(frame_of(3, {}))));
    const auto d = next_of<JointDiagnosticsFrame>(*out);
    EXPECT_EQ(d.num_joints, 0);
    EXPECT_EQ(d.comm.age_ms, 65535) << "this serial number was never polled";
    { auto gone = std::move(*out); }
    // The output receiver is gone, yet the handler still holds its input receiver: it learns that
    // nobody listens only when it tries to publish.
    EXPECT_EQ(tx.receiver_count(), 1u) << "no input, no publish: the task waits";
    // This frame makes the handler publish, find no receiver and return; its input receiver goes
    // with it and the count falls to 0. The end happens on the worker thread, so the test has to
    // wait for it.
    ASSERT_TRUE(tx.send(message_of(frame_of(4, {1}))));
    EXPECT_TRUE(wait_for([&] { return tx.receiver_count() == 0; }));
  }
}

// A simulated ZH2 seen through the hub, as a subscriber of the SDK sees it.
struct HubView {
  // Declared before the client so that it is destroyed after it: members go in reverse order, and
  // the client was made from this device.
  std::unique_ptr<sim::test::SimDevice> d;
  HubClientPtr client;
  const std::string& name() const { return d->device->name(); }
  // With real set, this subscribes to a topic the device itself sends; otherwise to one the SDK
  // derives from it. The two kinds must later be released through different hub calls.
  std::expected<HubSubscription, SdkError> sub(std::string_view resource, bool real = false) const {
    const auto& hub = subscription_hub();
    return real ? hub->subscribe_real_topic(name(), resource, client)
                : hub->subscribe_virtual_untyped(name(), resource, client);
  }
};

// Without diagnostics the simulated hand is left as it comes, and the link summary then stays
// unsampled. With them it also gets fingertip modules, which the online mask and the tip rates
// need.
HubView zh2_hub_view(bool diagnostics) {
  HubView v;
  v.d = sim::test::connect_sim_device(sim::DeviceType::Zh2, {.setup = [diagnostics](sim::DeviceModel& m) {
                                         if (!diagnostics) return;
                                         EXPECT_TRUE(sim::add_hand_diagnostics(m));
                                         EXPECT_TRUE(sim::fit_fingertip_tactile(m));
                                       }});
  // If the connection failed, d is null and the client stays empty. Callers check d first, since
  // name() dereferences it.
  if (v.d) v.client = hub_client_for(v.d->device->client_device());
  return v;
}

TEST(Zh2Sim, EveryFrameCarriesItsRealtimeHeaderAndItsEntriesMapped) {
  auto v = zh2_hub_view(true);
  ASSERT_TRUE(v.d);
  // The raw stream is subscribed first, so that it already collects when the derived streams start
  // and each derived frame can be found in it.
  auto raw = v.sub("realtime_stream", true);
  auto states = v.sub("joint_states");
  auto diags = v.sub("joint_diagnostics");
  ASSERT_TRUE(raw && states && diags);

  std::vector<JointStateFrame> got_states;
  std::vector<JointDiagnosticsFrame> got_diags;
  for (int i = 0; i < 50; ++i) got_states.push_back(next_of<JointStateFrame>(states->receiver));
  for (int i = 0; i < 50; ++i) got_diags.push_back(next_of<JointDiagnosticsFrame>(diags->receiver));
  std::map<std::uint32_t, RealtimeStreamFrame> by_seq;
  // The map is sorted, so rbegin() is the highest sequence number read so far. Raw frames are
  // taken until that reaches the later of the two streams' last frames: if the states end at 60
  // and the diagnostics at 58, reading goes on to 60.
  while (by_seq.empty() || by_seq.rbegin()->first < std::max(got_states.back().header.seq, got_diags.back().header.seq)) {
    auto f = next_of<RealtimeStreamFrame>(raw->receiver);
    by_seq.emplace(f.header.seq, f);
  }
  for (const auto& s : got_states) {
    auto it = by_seq.find(s.header.seq);
    // A sequence number missing from the raw stream would mean the handler had renumbered its
    // frames; matching by number, not by position, lets the streams start at different frames.
    ASSERT_NE(it, by_seq.end()) << s.header.seq;
    const auto& in = it->second;
    EXPECT_EQ(s.header, in.header);
    ASSERT_EQ(s.num_joints, 20);
    ASSERT_EQ(s.joints.size(), in.joints.size());
    for (std::size_t j = 0; j < s.joints.size(); ++j) {
      // The values are compared exactly, floats included, because the handler is expected to copy
      // them without any arithmetic.
      EXPECT_EQ(s.joints[j], (core::schemas::JointStateEntry{in.joints[j].nid, in.joints[j].pos_rad_jnt_fb,
                                                             in.joints[j].vel_rad_s_jnt_fb, in.joints[j].effort}));
    }
  }
  for (const auto& d : got_diags) {
    auto it = by_seq.find(d.header.seq);
    ASSERT_NE(it, by_seq.end()) << d.header.seq;
    const auto& in = it->second;
    EXPECT_EQ(d.header, in.header);
    ASSERT_EQ(d.num_joints, 20);
    for (std::size_t j = 0; j < d.joints.size(); ++j) {
      const auto& e = d.joints[j];
      const auto& r = in.joints[j];
      EXPECT_EQ(std::tie(e.nid, e.status_word, e.current, e.vbus_v_fb, e.mcu_temp_c_fb, e.error_code_current),
                std::tie(r.nid, r.status_word, r.current, r.vbus_v_fb, r.mcu_temp_c_fb, r.error_code_current));
      // The first frames may come before any poll has been answered. Their rates are then 0, so
      // the check applies only once the summary has an age.
      if (d.comm.age_ms != 65535) {
        // The simulated hand's joint nodes answer 99 % of requests.
        EXPECT_EQ(e.comm_response_rate_pct, 99);
      }
    }
  }
  // The derived streams and the raw one are given back through the call that fits how each was
  // opened.
  subscription_hub()->release_virtual(v.name(), "joint_states", states->stale.get());
  subscription_hub()->release_virtual(v.name(), "joint_diagnostics", diags->stale.get());
  subscription_hub()->release_subscription(v.name(), "realtime_stream", raw->stale.get());
}

TEST(Zh2Sim, TheLinkSummaryBeforeAndAfterPolls) {
  {
    SCOPED_TRACE("a hand without comm_diag/hand is never sampled");
    auto v = zh2_hub_view(false);
    ASSERT_TRUE(v.d);
    auto diags = v.sub("joint_diagnostics");
    ASSERT_TRUE(diags);
    // One unsampled frame could just be early; twenty in a row with no change are taken as the
    // steady state.
    for (int i = 0; i < 20; ++i) {
      const auto d = next_of<JointDiagnosticsFrame>(diags->receiver);
      EXPECT_EQ(d.comm.age_ms, 65535);
      EXPECT_EQ(d.comm.tactile_online_mask, 0);
      EXPECT_EQ(d.comm.tactile_response_rate_pct, (std::array<std::uint8_t, 5>{}));
      for (const auto& e : d.joints) EXPECT_EQ(std::tie(e.comm_response_rate_pct, e.comm_timeout_total),
                                               std::make_tuple(std::uint8_t{0}, 0u));
    }
    subscription_hub()->release_virtual(v.name(), "joint_diagnostics", diags->stale.get());
  }
  {
    SCOPED_TRACE("polled: young, all five fingertips online, end-to-end counters growing");
    auto v = zh2_hub_view(true);
    ASSERT_TRUE(v.d);
    auto diags = v.sub("joint_diagnostics");
    ASSERT_TRUE(diags);
    // Holds the received count of the first sampled frame as the base for the growth check. It
    // stays empty if no poll ever succeeds, which the assertion after the loop tells apart from a
    // counter that stands still.
    std::optional<std::uint32_t> first_received;
    const auto until = std::chrono::steady_clock::now() + 8s;
    JointDiagnosticsFrame d;
    while (std::chrono::steady_clock::now() < until) {
      d = next_of<JointDiagnosticsFrame>(diags->receiver);
      if (d.comm.age_ms == 65535) continue;  // before the first poll's reply
      // The limit also rejects 65534, the value of an age too large to show, so a summary that is
      // sampled once and never again would fail here in time.
      ASSERT_LT(d.comm.age_ms, 2000);
      ASSERT_EQ(d.comm.tactile_online_mask, 0x1F);
      if (!first_received) first_received = d.comm.e2e_received;
      // On the frame that sets the base this compares equal, so the loop needs at least one later
      // frame with a higher count.
      if (d.comm.e2e_received > *first_received) break;
    }
    ASSERT_TRUE(first_received) << "a poll succeeded";
    // Checked again because the loop can also end by its time limit, with d holding the last frame
    // read.
    EXPECT_GT(d.comm.e2e_received, *first_received);
    EXPECT_EQ(d.comm.tactile_response_rate_pct, (std::array<std::uint8_t, 5>{99, 99, 99, 99, 99}));
    EXPECT_GT(d.comm.rpc_total, 0u);
    subscription_hub()->release_virtual(v.name(), "joint_diagnostics", diags->stale.get());
  }
}

TEST(Zh2MitParams, TheChecksInOrder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr std::string_view kFinite = "MitParam fields must be finite (no NaN/Infinity)";
  constexpr std::string_view kSign = "MitParam fields (kp, kd) must be non-negative";
  // The last case breaks both rules and must report the finite one, which pins the order of the
  // checks. Negative zero is accepted, since it does not compare less than zero. An empty reason
  // marks gains that pass.
  const std::pair<MitParam, std::string_view> cases[] = {
      {{0, 0}, ""}, {{-0.0f, 0}, ""}, {{inf, 1}, kFinite}, {{2.5f, -0.1f}, kSign}, {{-1, nan}, kFinite}};
  for (const auto& [gains, reason] : cases) {
    SCOPED_TRACE(::testing::Message() << gains.kp << "/" << gains.kd);
    auto ok = validate_mit_param(gains);
    if (reason.empty()) {
      EXPECT_TRUE(ok);
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().kind, HandErrorKind::InvalidParameter);
    EXPECT_EQ(ok.error().to_string(), "invalid parameter: " + std::string(reason));
  }
  // The text is short but exact enough to name the float: 0.05f prints as 0.05 without its binary
  // tail, and 0.0001 without an exponent. Near 123456789 floats lie 8 apart, so the stored value
  // really is 123456792.
  const std::pair<float, std::string_view> gains[] = {{1, "1"}, {0.05f, "0.05"}, {2, "2"}, {1e-4f, "0.0001"},
                                                      {123456789.0f, "123456792"}, {0.1f, "0.1"}};
  for (const auto& [g, text] : gains) EXPECT_EQ(format_gain(g), text);
}

// Counts the SET messages in the simulator's log since its start, so callers compare a count
// before with one after.
std::size_t sets_received(const sim::Simulator& s) {
  std::size_t n = 0;
  for (const auto& f : s.log().received()) n += f.header.msg_type == client::msg::SET;
  return n;
}

TEST(Zh2MitParams, AWriteWithABadGainNeverLeavesTheHost) {
  auto d = sim::test::connect_sim_device(sim::DeviceType::Zh2);
  ASSERT_TRUE(d);
  MitParams gains;
  gains.joints.assign(20, MitParam{3, 0.1f});
  ASSERT_TRUE(d->device->set_typed("mit_params", gains));
  // The base is taken after a good write, and the stored value is checked against its encoded
  // bytes. This proves that a write does reach the hand, without which an unchanged count would
  // show nothing.
  const std::size_t sets = sets_received(*d->sim);
  EXPECT_EQ(d->sim->model().resource("mit_params")->value, *glove::message_of(gains));

  // One bad gain among 20 must refuse the whole write; the other 19 are still valid.
  gains.joints[7].kd = std::numeric_limits<float>::quiet_NaN();
  auto typed = d->device->set_typed("mit_params", gains);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().to_string(), "Invalid data: invalid parameter: MitParam fields must be finite (no NaN/Infinity)");
  // The NaN is replaced, not kept beside the negative value, because the finite check comes first
  // and would hide the sign check. This write goes in as encoded bytes, so the check must cover
  // that route as well.
  gains.joints[7].kd = -1;
  auto raw = d->device->set_raw("mit_params", *glove::message_of(gains));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().to_string(), "Invalid data: invalid parameter: MitParam fields (kp, kd) must be non-negative");
  // Gives a SET that was wrongly sent the time to arrive; counting at once could miss it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sets_received(*d->sim), sets) << "the frame log shows no SET";
}


// Encodes n equal gains, with a NaN kd at one index if asked. The default index 99 is beyond the
// sizes used here, so no gain is changed then.
std::vector<std::uint8_t> gains_value(std::size_t n, std::size_t nan_kd_at = 99) {
  MitParams g;
  g.joints.assign(n, MitParam{2, 0.05f});
  if (nan_kd_at < n) g.joints[nan_kd_at].kd = std::numeric_limits<float>::quiet_NaN();
  return *glove::message_of(g);
}

// The read-back records of one attach, at any level.
std::vector<log::Record> readback_of(const std::string& sn, sim::DeviceType type,
                                     const std::function<void(sim::DeviceModel&)>& setup, log::Capture& cap) {
  // The checks here are EXPECT, not ASSERT, because ASSERT cannot be used in a function that
  // returns a value; the early return keeps a failed start from being dereferenced.
  auto sim = test::start_sim(sn, type, setup);
  EXPECT_TRUE(sim);
  if (!sim) return {};
  // The manager's fixture gets a plain pointer to the simulator, which therefore has to be
  // declared first and so outlives it.
  test::ManagerUnderTest t({sim.get()});
  auto dev = t.manager->connect_target(ConnectTarget::by_address(sim->udp_address()), "hand", test::quick());
  EXPECT_TRUE(dev) << dev.error().to_string();
  std::vector<log::Record> out;
  // The records are read right after connecting, without a wait, so the read-back has to be logged
  // before the attach returns. The caller creates the capture beforehand for the same reason.
  for (auto& r : cap.records()) {
    if (r.target == kHandResourcesTarget) out.push_back(r);
  }
  return out;
}

TEST(Zh2Readback, TheGainsOfEveryAttachOnOneLine) {
  {
    SCOPED_TRACE("all 20, after the telemetry registration");
    log::Capture cap;
    const auto records = readback_of("ZH2K0451", sim::DeviceType::Zh2, {}, cap);
    ASSERT_EQ(records.size(), 1u);
    // The expected line is built in joint order, five fingers with S1 to S4 each, giving 20
    // entries in a single record.
    std::string golden = "[hand] param readback sn=ZH2K0451 path=mit_params";
    for (std::string_view f : {"thumb", "index", "middle", "ring", "pinky"}) {
      for (int j = 1; j <= 4; ++j) golden += " " + std::string(f) + "/S" + std::to_string(j) + " kp=2 kd=0.05";
    }
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].message, golden);
    const auto all = cap.records();
    // Gives the position of the first record holding the text, or the number of records if none
    // does. A missing telemetry record therefore fails the comparison below instead of passing it.
    const auto at = [&](std::string_view text) {
      return std::find_if(all.begin(), all.end(), [&](const log::Record& r) {
               return r.message.find(text) != std::string::npos;
             }) - all.begin();
    };
    EXPECT_LT(at("Telemetry: device_mode"), at("param readback")) << "attach order";
  }
  {
    SCOPED_TRACE("19 gains");
    log::Capture cap;
    const auto records = readback_of("ZH2K0452", sim::DeviceType::Zh2, [](sim::DeviceModel& m) {
      m.set_read_script("mit_params", {gains_value(19)});  // the hand control serves its own gains otherwise
    }, cap);
    ASSERT_EQ(records.size(), 1u);
    // A wrong count is only a warning: the attach itself must still succeed, which readback_of
    // checks.
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message,
              "[hand] param readback sn=ZH2K0452 path=mit_params failed: Deserialization error: GET mit_params: expected "
              "20 entries, got 19 (connection is not affected)");
  }
  {
    SCOPED_TRACE("a NaN kd is an offline joint");
    log::Capture cap;
    const auto records = readback_of("ZH2K0453", sim::DeviceType::Zh2, [](sim::DeviceModel& m) {
      // Index 1 is thumb/S2. Its kp is still a plain 2, so the NaN kd alone marks the joint
      // offline, and its neighbours must keep their gains.
      m.set_read_script("mit_params", {gains_value(20, 1)});
    }, cap);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].message.find(" thumb/S1 kp=2 kd=0.05 thumb/S2 offline thumb/S3 kp=2"), std::string::npos)
        << records[0].message;
  }
  {
    SCOPED_TRACE("a glove gets no record");
    log::Capture cap;
    // An empty result counts only because readback_of also expects the connection to succeed; a
    // glove that never attached would fail there.
    EXPECT_TRUE(readback_of("ZG1K0454", sim::DeviceType::Glove, {}, cap).empty());
  }
}

}  // namespace
}  // namespace zh2_test
}  // namespace zarn::sdk::zh2
