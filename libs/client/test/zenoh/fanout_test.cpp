// One publisher and several sessions linked to it over sockets: every sample reaches each link whole, in order
// and under its own key, whatever number each link gave the key, and while subscribers come and go.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace zarn::client::zenoh {
namespace {

using namespace testing;

// Sessions that scout nothing meet only through their endpoints: over a socket, as two processes do.
Config unscouted() {
  Config c;
  EXPECT_TRUE(c.insert_json5("scouting/multicast/enabled", "false"));
  EXPECT_TRUE(c.insert_json5("transport/link/tx/lease", "1000"));
  return c;
}

Session holder() {
  Config c = unscouted();
  EXPECT_TRUE(c.insert_json5("listen/endpoints", R"(["tcp/127.0.0.1:0"])"));
  return Session::open(c).value();
}

Session linked_to(const Session& holder) {
  Config c = unscouted();
  EXPECT_TRUE(c.insert_json5("listen/endpoints", "[]"));
  EXPECT_TRUE(c.insert_json5("connect/endpoints", "[\"" + holder.locators().at(0) + "\"]"));
  return Session::open(c).value();
}

// Declarations on one link arrive in order: once the marker's publisher matches, what the reader declared
// before the marker is known to the holder too.
void await_marker(const Publisher& marker) {
  ASSERT_TRUE(eventually([&] { return marker.matching_status().value_or(false); }));
}

// The samples from..to-1 in order; the marker's puts between them are passed over.
void expect_samples(const rt::mpsc::Receiver<Sample>& rx, const std::string& key, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto s = recv_for(rx);
    while (s && s->key_expr == "zarn/SN1/marker") s = recv_for(rx);
    ASSERT_TRUE(s) << key << " " << i;
    EXPECT_EQ(s->key_expr, key);
    EXPECT_EQ(text(s->payload), std::to_string(i));
  }
}

TEST(Fanout, EverySampleReachesEachLinkUnderItsKeyWhateverIdTheLinkGaveIt) {
  auto h = holder();
  auto other = h.declare_publisher("zarn/SN1/other", {.express = true}).value();
  auto rate = h.declare_publisher("zarn/SN1/rate", {.express = true}).value();
  auto marker = h.declare_publisher("zarn/SN1/marker").value();

  // The first reader's link numbers "other" first and "rate" second; the later readers' links see only
  // "rate": one sample goes out under two numbers.
  auto first = linked_to(h);
  auto all = first.declare_subscriber("zarn/SN1/**").value();
  ASSERT_NO_FATAL_FAILURE(await_marker(marker));
  ASSERT_TRUE(other.put(bytes("o")));
  auto o = recv_for(all.receiver());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->key_expr, "zarn/SN1/other");

  auto second = linked_to(h);
  auto third = linked_to(h);
  auto second_rate = second.declare_subscriber("zarn/SN1/rate").value();
  auto third_rate = third.declare_subscriber("zarn/SN1/rate").value();
  auto second_marker = second.declare_subscriber("zarn/SN1/marker").value();
  auto third_marker = third.declare_subscriber("zarn/SN1/marker").value();
  ASSERT_TRUE(eventually([&] { return h.peers().size() == 3; }));
  // Both markers arrived when a put on the marker key reaches both.
  ASSERT_TRUE(eventually([&] {
    (void)marker.put(bytes("m"));
    return recv_for(second_marker.receiver(), 20ms).has_value() && recv_for(third_marker.receiver(), 20ms).has_value();
  }));

  for (int i = 0; i < 200; ++i) ASSERT_TRUE(rate.put(bytes(std::to_string(i))));
  expect_samples(all.receiver(), "zarn/SN1/rate", 0, 200);
  expect_samples(second_rate.receiver(), "zarn/SN1/rate", 0, 200);
  expect_samples(third_rate.receiver(), "zarn/SN1/rate", 0, 200);

  // A reader whose link ends drops out of the route; the others go on getting every sample.
  second.close();
  ASSERT_TRUE(eventually([&] { return h.peers().size() == 2; }));
  for (int i = 200; i < 300; ++i) ASSERT_TRUE(rate.put(bytes(std::to_string(i))));
  expect_samples(all.receiver(), "zarn/SN1/rate", 200, 300);
  expect_samples(third_rate.receiver(), "zarn/SN1/rate", 200, 300);

  // The holder's own subscriber, declared after the route was made, gets the next samples as well.
  auto own = h.declare_subscriber("zarn/SN1/rate").value();
  ASSERT_TRUE(rate.put(bytes("300")));
  expect_samples(own.receiver(), "zarn/SN1/rate", 300, 301);
  expect_samples(third_rate.receiver(), "zarn/SN1/rate", 300, 301);
}

// A sample that comes over a link is handed on whole: to each of the receiving session's own subscribers (one of
// them takes the received key and payload, the others copies) and to the links it is routed on to.
TEST(Fanout, ASampleFromALinkReachesEachOwnSubscriberAndTheLinksItIsRoutedTo) {
  Config c = unscouted();
  EXPECT_TRUE(c.insert_json5("mode", "\"router\""));
  EXPECT_TRUE(c.insert_json5("listen/endpoints", R"(["tcp/127.0.0.1:0"])"));
  auto router = Session::open(c).value();
  auto all = router.declare_subscriber("zarn/SN1/**").value();
  auto rate = router.declare_subscriber("zarn/SN1/rate").value();
  auto reader = linked_to(router);
  auto routed = reader.declare_subscriber("zarn/SN1/rate").value();
  auto reader_marker = reader.declare_subscriber("zarn/SN1/marker").value();
  auto writer = linked_to(router);
  auto pub = writer.declare_publisher("zarn/SN1/rate", {.express = true}).value();
  ASSERT_TRUE(eventually([&] {
    (void)writer.put("zarn/SN1/marker", bytes("m"));
    return recv_for(reader_marker.receiver(), 20ms).has_value();
  }));

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pub.put(bytes(std::to_string(i))));
  expect_samples(all.receiver(), "zarn/SN1/rate", 0, 100);
  expect_samples(rate.receiver(), "zarn/SN1/rate", 0, 100);
  expect_samples(routed.receiver(), "zarn/SN1/rate", 0, 100);
}

}  // namespace
}  // namespace zarn::client::zenoh
