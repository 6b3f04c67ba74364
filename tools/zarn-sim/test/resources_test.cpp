/*
 * Tests how the simulated device stores, serves and refuses resources. The first tests go over
 * UDP: Connected starts a simulator and opens a session, get and set send one request each, and
 * value_of or status_of takes the reply apart. Some of them also reach into the model, to add a
 * write-only resource or to confirm that a refused SET left the values alone. The last two tests
 * need no link and call the model's own checks directly.
 */
#include <gtest/gtest.h>

#include "host.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::sim::test {
namespace resources_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;

Bytes bytes_of_text(std::string_view s) { return {s.begin(), s.end()}; }

template <class T>
Bytes postcard(const T& v) {
  Bytes out;
  core::serialize_postcard(v, out);
  return out;
}

// sim must be declared before host: members are initialised in that order and host asks sim for
// its port, and on destruction the link goes before the device it talks to.
struct Connected {
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<UdpHost> host;
  std::uint32_t sid = 0;

  explicit Connected(SimOptions o = {})
      : sim(start_sim(std::move(o))), host(std::make_unique<UdpHost>(*sim->udp_port())) {
    auto s = open_session(*host);
    // A constructor cannot use gtest's ASSERT macros, so a failed open leaves sid at 0 and the
    // requests go out under that id.
    sid = s ? s->session_id : 0;
  }
  std::optional<WireFrame> get(std::uint16_t id, std::uint16_t node = kDeviceNode) {
    return host->request(built(client::build_get_request(sid, node, 0, id)));
  }
  std::optional<WireFrame> set(std::uint16_t id, const Bytes& value, std::uint16_t node = kDeviceNode) {
    return host->request(built(client::build_set_request(sid, node, 0, id, value)));
  }
};

// Uses EXPECT because ASSERT cannot return from a function with a result. On a failure it gives
// empty Bytes. The value is copied out because the reply is often a temporary of the call.
Bytes value_of(const std::optional<WireFrame>& reply) {
  EXPECT_TRUE(reply.has_value());
  if (!reply) return {};
  auto v = client::check_get_reply(*reply);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_string());
  return v ? Bytes(v->begin(), v->end()) : Bytes{};
}

TEST(Resources, TheDeviceServesItsOwnIdentity) {
  SimOptions o;
  o.identity.hand = Handedness::Left;
  o.identity.sn = "ZH2J42";
  o.identity.firmware = {2, 7, 1};
  o.identity.hardware = {1, 2, 3};
  Connected c(o);
  EXPECT_EQ(value_of(c.get(1)), (Bytes{1})) << "handedness: 1 is left";
  EXPECT_EQ(value_of(c.get(2)), (Bytes{1, 2, 3})) << "hw_version";
  EXPECT_EQ(value_of(c.get(3)), postcard(std::string("2.7.1"))) << "firmware_version";
  EXPECT_EQ(value_of(c.get(4)), postcard(std::string("ZH2J42"))) << "product_sn";
  EXPECT_EQ(value_of(c.get(301)), bytes_of_text("\"hello\"")) << "a JSON resource is served as JSON text";

  Connected right;
  EXPECT_EQ(value_of(right.get(1)), (Bytes{2})) << "handedness: 2 is right";
}

TEST(Resources, UnknownAndUnreadableResourcesAreRefused) {
  Connected c;
  ASSERT_TRUE(c.sim->model().add_resource({"secret", 40, kDeviceNode, 2, Encoding::Postcard, Access::WriteOnly, {0}}));
  struct Case {
    const char* name;
    std::uint16_t id;
    std::uint16_t node;
    std::uint16_t status;
  };
  // Status 3 also covers an id that is known but on another node, as a resource is found by node
  // and id together; status 4 means it exists but its access forbids the request.
  for (const Case& k : {Case{"unknown id", 999, kDeviceNode, 3}, Case{"the right id on another node", 1, 0, 3},
                        Case{"write-only", 40, kDeviceNode, 4}}) {
    auto reply = c.get(k.id, k.node);
    ASSERT_TRUE(reply.has_value()) << k.name;
    EXPECT_EQ(reply->header.msg_type, msg::GET_RESP) << k.name;
    EXPECT_EQ(reply->payload.size(), 5u) << k.name << ": the 5-byte head, also on errors";
    EXPECT_EQ(status_of(*reply), k.status) << k.name;
  }
}

TEST(Resources, SetStoresWhatTheResourceAccepts) {
  Connected c;
  // 300 is both the resource id and the value here. As a varint the value is 0xAC 0x02: the low
  // seven bits, 0x2C, with the continuation bit set, then 2 x 128.
  auto ok = c.set(300, postcard(std::uint16_t{300}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(client::check_reply(*ok, msg::SET).has_value());
  EXPECT_EQ(value_of(c.get(300)), (Bytes{0xAC, 0x02}));

  ASSERT_TRUE(c.set(301, bytes_of_text("\"bye\"")).has_value());
  EXPECT_EQ(value_of(c.get(301)), bytes_of_text("\"bye\""));

  EXPECT_EQ(value_of(c.get(303)), (Bytes{0x01, 0x02, 0x03}));  // le_bytes: no length in front
  ASSERT_TRUE(c.set(303, {0x0A, 0x0B}).has_value());
  EXPECT_EQ(value_of(c.get(303)), (Bytes{0x0A, 0x0B}));
}

TEST(Resources, SetRefusesWhatADeviceRefuses) {
  Connected c;
  struct Case {
    const char* name;
    std::uint16_t id;
    Bytes value;
    std::uint16_t status;
  };
  // Two of the u16 cases differ in kind: 0xAC 0x02 is a full 300 with a byte left over, while 0xFF
  // 0xFF 0x04 is a well-formed varint for 81919, above 65535.
  const Case cases[] = {
      {"read-only", 1, {2}, 4},
      {"unknown", 999, {0}, 3},
      {"u16 with a trailing byte", 300, {0xAC, 0x02, 0x00}, 14},
      {"u16 beyond 16 bits", 300, {0xFF, 0xFF, 0x04}, 14},
      {"empty u16", 300, {}, 14},
      {"JSON that does not parse", 301, bytes_of_text("\"open"), 14},
      {"a JSON number for a string", 301, bytes_of_text("7"), 14},
  };
  for (const auto& k : cases) {
    auto reply = c.set(k.id, k.value);
    ASSERT_TRUE(reply.has_value()) << k.name;
    EXPECT_EQ(reply->header.msg_type, msg::SET_RESP) << k.name;
    EXPECT_EQ(status_of(*reply), k.status) << k.name;
  }
  EXPECT_EQ(c.sim->model().resource("sim/counter")->value, (Bytes{0x00})) << "refused values change nothing";
  EXPECT_EQ(c.sim->model().resource("sim/note")->value, bytes_of_text("\"hello\""));
  EXPECT_EQ(c.sim->model().resource("handedness")->value, (Bytes{2}));
}

TEST(Resources, TheModelRefusesResourcesAHostCouldNotUse) {
  DeviceModel m(Identity{});
  struct Case {
    const char* name;
    Resource r;
  };
  // A refused resource must not be stored: most cases share id 50, so one let in by mistake would
  // make the later ones fail for a taken id instead of their own reason.
  const Case cases[] = {
      {"a 33-byte path", {std::string(33, 'p'), 50, kDeviceNode, 1, Encoding::Postcard, Access::ReadWrite, {0}}},
      {"an empty path", {"", 50, kDeviceNode, 1, Encoding::Postcard, Access::ReadWrite, {0}}},
      {"a path taken", {"handedness", 50, kDeviceNode, 1, Encoding::Postcard, Access::ReadWrite, {0}}},
      {"an id taken on the node", {"other", 1, kDeviceNode, 1, Encoding::Postcard, Access::ReadWrite, {0}}},
      {"a value too big for a GET reply",
       {"big", 50, kDeviceNode, 17, Encoding::LeBytes, Access::ReadWrite, Bytes(1476, 1)}},
      {"a value its schema id refuses", {"bad", 50, kDeviceNode, 11, Encoding::Postcard, Access::ReadWrite, {2}}},
  };
  for (const auto& k : cases) EXPECT_FALSE(m.add_resource(k.r).has_value()) << k.name;
  EXPECT_TRUE(m.add_resource({std::string(32, 'p'), 1, 2, 1, Encoding::Postcard, Access::ReadWrite, {0}}))
      << "32 bytes fit, and the same id on another node is another resource";
}

TEST(Resources, ValueChecksFollowTheSchemaIdAndEncoding) {
  struct Case {
    std::uint16_t schema_id;
    Encoding encoding;
    Bytes value;
    bool fits;
  };
  // 0xFF 0xFF 0x03 is 65535, the largest u16, and a last byte of 0x04 makes 81919. 0xC3 opens a
  // two-byte UTF-8 character that 0x28 cannot finish. The schema 20 cases carry the four bytes of
  // one float, so a count of 1 fits and a count of 2 runs short.
  const Case cases[] = {
      {1, Encoding::Postcard, {0xFF}, true},
      {2, Encoding::Postcard, {0xFF, 0xFF, 0x03}, true},
      {2, Encoding::Postcard, {0xFF, 0xFF, 0x04}, false},
      {8, Encoding::Postcard, {0x81, 0x0E}, true},
      {9, Encoding::Postcard, {0, 0, 0x80}, false},
      {11, Encoding::Postcard, {1}, true},
      {11, Encoding::Postcard, {2}, false},
      {12, Encoding::Postcard, {2, 'o', 'k'}, true},
      {12, Encoding::Postcard, {2, 0xC3, 0x28}, false},
      {20, Encoding::Postcard, {1, 0, 0, 0x80, 0x3F}, true},
      {20, Encoding::Postcard, {2, 0, 0, 0x80, 0x3F}, false},
      {1, Encoding::Json, bytes_of_text("255"), true},
      {1, Encoding::Json, bytes_of_text("256"), false},
      {5, Encoding::Json, bytes_of_text("-128"), true},
      {10, Encoding::Json, bytes_of_text("1.5"), true},
      {18, Encoding::Json, bytes_of_text("[1, 65535]"), true},
      {18, Encoding::Json, bytes_of_text("[1, -1]"), false},
      {300, Encoding::Json, bytes_of_text("{\"a\": 1}"), true},
      {300, Encoding::Json, bytes_of_text("[]"), false},
      {300, Encoding::Postcard, {}, false},
      {300, Encoding::Postcard, {0}, true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(value_fits(k.schema_id, k.encoding, k.value), k.fits)
        << "schema " << k.schema_id << " encoding " << int(k.encoding) << " size " << k.value.size();
  }
}

}  // namespace
}  // namespace resources_test
}  // namespace zarn::sim::test
