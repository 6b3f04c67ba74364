// What the device streams in fragments, joined by the host's own reassembler (the one the message actor uses).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "stream_host.hpp"
#include "zarn/client/message/reassembler.hpp"
#include "zarn/sim/live_data.hpp"

namespace zarn::sim::test {
namespace host_reassembly_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;

struct Joined {
  std::vector<client::ReassembledMessage> messages;
  std::size_t pending = 0;
};

Joined join_with_host_reassembler(const Received& got, client::Reassembler& r) {
  Joined out;
  for (const auto& f : got.frames) {
    if (auto m = r.reassemble_fragment(encode(f))) out.messages.push_back(std::move(*m));
  }
  out.pending = r.pending_groups();
  return out;
}

TEST(HostReassembler, FragmentsOfA10kBPayloadReassemble) {
  Session s;
  auto id = s.subscribe("sim/blob");
  ASSERT_TRUE(id.has_value());
  // Seven messages in 700 ms at 10 Hz; a loaded machine takes longer.
  const Received got = collect(*s.host, 10s, 4);
  client::Reassembler r(5s);
  const Joined joined = join_with_host_reassembler(got, r);
  ASSERT_GE(joined.messages.size(), 4u);
  EXPECT_LE(joined.pending, 1u) << "at most the group still arriving when the window closed";
  for (std::size_t i = 0; i < joined.messages.size(); ++i) {
    const auto& m = joined.messages[i];
    EXPECT_EQ(m.stream_id, *id);
    ASSERT_EQ(m.data.size(), 10242u);
    EXPECT_EQ(m.data, default_blob(static_cast<std::uint32_t>(i))) << "message " << i;
    if (i > 0) {
      EXPECT_GT(m.timestamp, joined.messages[i - 1].timestamp);
    }
  }
}

TEST(HostReassembler, AMessageThatLostAFragmentIsDroppedAndTheRestGoOn) {
  SimOptions o;
  StreamRule lose;
  lose.topic = "sim/blob";
  lose.nth = 2;
  lose.lose_fragment = 4;
  o.faults.streams = {lose};
  Session s(o);
  auto id = s.subscribe("sim/blob");
  ASSERT_TRUE(id.has_value());
  const Received got = collect(*s.host, 700ms);

  auto clock = std::make_shared<rt::ManualClock>();
  client::Reassembler r(5s, clock);
  const Joined joined = join_with_host_reassembler(got, r);
  ASSERT_GE(joined.messages.size(), 3u);
  EXPECT_EQ(joined.messages[0].data, default_blob(0));
  for (std::size_t i = 1; i < joined.messages.size(); ++i) {
    EXPECT_EQ(joined.messages[i].data, default_blob(static_cast<std::uint32_t>(i + 1))) << "the second is missing";
  }
  ASSERT_GE(joined.pending, 1u) << "the group that lost its piece";
  clock->advance(5s + 1ms);
  r.expire_fragment_groups();
  EXPECT_EQ(r.pending_groups(), 0u);
}

// The device loses a piece of every message for a while: the groups it leaves open stay bounded, and the
// first whole message once it stops losing them is joined.
TEST(HostReassembler, AFloodOfUnfinishedGroupsStaysBoundedAndTheNextMessageArrives) {
  SimOptions o;
  StreamRule lose;
  lose.topic = "sim/blob";
  lose.lose_fragment = 4;
  o.faults.streams = {lose};
  Session s(o);
  auto id = s.subscribe("sim/blob");
  ASSERT_TRUE(id.has_value());
  auto clock = std::make_shared<rt::ManualClock>();  // no group expires: only the bound holds them
  client::Reassembler r(5s, clock);

  std::size_t most_open = 0;
  std::size_t joined = 0;
  const auto feed = [&](const Received& got) {
    for (const auto& f : got.frames) {
      if (r.reassemble_fragment(encode(f))) ++joined;
      most_open = std::max(most_open, r.pending_groups());
    }
  };
  feed(collect(*s.host, 2500ms));  // 10 messages a second
  EXPECT_EQ(joined, 0u);
  EXPECT_EQ(most_open, client::Reassembler::kMaxOpenGroups);
  EXPECT_GE(r.lost_groups(), 4u) << "more groups were opened than are kept";

  s.sim->set_faults({});
  feed(collect(*s.host, 700ms));
  EXPECT_GE(joined, 3u);
  EXPECT_LE(most_open, client::Reassembler::kMaxOpenGroups);
}

}  // namespace
}  // namespace host_reassembly_test
}  // namespace zarn::sim::test
