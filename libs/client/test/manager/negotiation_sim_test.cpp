// Capability negotiation against the simulator: the pages asked for, the table they give, and the
// failures that end a connect.

#include <gtest/gtest.h>

#include <bit>

#include "sim_support.hpp"
#include "zarn/client/capability/lookup.hpp"
#include "zarn/client/capability/negotiation.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client::test {
namespace {

// An f32 in postcard: its four little-endian bytes.
std::vector<std::uint8_t> f32(float v) {
  // Example: 0.5f has the bits 0x3F000000, which gives the bytes 00 00 00 3F.
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 24)};
}

// Sets how many entries the simulator puts on a page. With a stuck index, each reply claims to be
// that page, whichever one was asked for.
sim::PageLayout layout(std::size_t types_per_page, std::size_t nodes_per_page, std::optional<std::uint8_t> stuck = {}) {
  sim::PageLayout l;
  l.node_types_per_page = types_per_page;
  l.nodes_per_page = nodes_per_page;
  l.stuck_index = stuck;
  return l;
}

// The device node, a "hand" node of type 2 and a "tactile" node of type 3: three node types, three nodes.
void add_nodes(sim::DeviceModel& model) {
  ASSERT_TRUE(model.add_node({2, 2, "hand"}));
  ASSERT_TRUE(model.add_node({3, 3, "tactile"}));
  // Resource ids repeat between nodes: position and frame are both 1. A request therefore needs
  // the node id as well to name a resource.
  ASSERT_TRUE(model.add_resource({"position", 1, 2, 9, sim::Encoding::Postcard, sim::Access::ReadOnly, f32(0.5f)}));
  ASSERT_TRUE(model.add_resource({"gain", 2, 2, 9, sim::Encoding::Postcard, sim::Access::ReadWrite, f32(1.0f)}));
  ASSERT_TRUE(model.add_resource({"frame", 1, 3, 9, sim::Encoding::Postcard, sim::Access::ReadOnly, f32(0.0f)}));
}

// The two parts of a page request that the tests compare; the kind byte is checked while decoding.
struct PageRequest {
  std::uint16_t request_id;
  std::uint8_t index;
  friend bool operator==(const PageRequest&, const PageRequest&) = default;
};

// Decodes the logged page requests of one type, in the order they arrived. Call it while the
// connection is open: each frame's session id is compared with the simulator's current one, which
// is 0 after a disconnect.
std::vector<PageRequest> page_requests(const sim::Simulator& device, std::uint8_t type) {
  std::vector<PageRequest> out;
  for (const auto& f : frames_of(device, type)) {
    core::PostcardReader r(f.payload);
    std::uint8_t kind = 0;
    PageRequest p{};
    // The reads follow the order on the wire, and the check for no bytes left over catches a
    // request that is longer than expected.
    EXPECT_TRUE(r.get_u8(kind) && r.get_u16(p.request_id) && r.get_u8(p.index) && r.remaining() == 0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(f.header.session_id, device.session().session_id);
    out.push_back(p);
  }
  return out;
}

// Covers a table spread over several pages and compares the result with the simulator's model,
// resource by resource.
TEST(Negotiation, ThreeNodeTypePagesAndTwoNodePagesGiveTheDevicesWholeTable) {
  auto device = start_device();
  ASSERT_TRUE(device);
  add_nodes(device->model());
  // One type per page gives three pages for three types; two nodes per page gives two pages for
  // three nodes, the last one with a single node.
  device->model().set_page_layout(layout(1, 2));

  DeviceManager m;
  rt::log::Capture cap;
  auto dev = m.connect("right", device->udp_address(), quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  constexpr auto kDebug = rt::log::Level::Debug;
  constexpr const char* kTarget = "zarn_client::capability";
  // Page numbers in the log count from 0, so 2/3 is the third and last page.
  EXPECT_TRUE(cap.contains(kDebug, kTarget, "capability page 2/3: type_id=3, resources=1"));
  EXPECT_TRUE(cap.contains(kDebug, kTarget, "Received 1 node types (index 1/3)"));
  EXPECT_TRUE(cap.contains(kDebug, kTarget, "Received 1 nodes (index 1/2)"));
  EXPECT_TRUE(cap.contains(kDebug, kTarget,
                           "Capability negotiation complete: 3 node types, 3 nodes, " +
                               std::to_string(device->model().resources().size()) + " resources"));

  // Request ids come from the record's counter, from 1, one per page of either kind.
  EXPECT_EQ(page_requests(*device, msg::NODE_TYPES), (std::vector<PageRequest>{{1, 0}, {2, 1}, {3, 2}}));
  // The ids run on from the node types, which took 1 to 3. This also shows the order: all type
  // pages first, then the node pages.
  EXPECT_EQ(page_requests(*device, msg::NODES), (std::vector<PageRequest>{{4, 0}, {5, 1}}));

  // Every resource of the device, under its full path, with the ids that requests carry.
  const DeviceCapability table = (*dev)->capability();
  const auto resources = device->model().resources();
  // With equal sizes and each resource found below, the table has no missing and no extra rows.
  ASSERT_EQ(table.resources.size(), resources.size());
  for (const sim::Resource& r : resources) {
    const std::string path = device->model().full_path(r);
    auto row = find_entry(table, path);
    ASSERT_TRUE(row.has_value()) << path;
    EXPECT_EQ(row->resource_id, r.resource_id) << path;
    EXPECT_EQ(row->node_id, r.node_id) << path;
    EXPECT_EQ(row->schema_id, r.schema_id) << path;
    EXPECT_EQ(row->access, static_cast<std::uint8_t>(r.access)) << path;
  }
  EXPECT_EQ(table.nodes.size(), 3u);
  EXPECT_EQ(table.node_types.size(), 3u);
  // A full path is the node's name and the resource's name, each after a slash.
  auto gain = find_entry(table, "/hand/gain");
  ASSERT_TRUE(gain.has_value());
  EXPECT_EQ(gain->node_id, 2);
  EXPECT_EQ(gain->resource_id, 2);
  // The lookup is exact apart from one optional leading slash: a doubled slash or other letter
  // case finds nothing.
  EXPECT_FALSE(find_entry(table, "//hand/gain").has_value());
  EXPECT_FALSE(find_entry(table, "Hand/Gain").has_value());
}

// The first page says how many there are, so a small device gets one request for each kind and no
// extra one to find the end.
TEST(Negotiation, ADeviceOfOnePageIsAskedOnceForEachKind) {
  auto device = start_device();
  ASSERT_TRUE(device);
  DeviceManager m;
  auto dev = m.connect("one", device->udp_address(), quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  EXPECT_EQ(page_requests(*device, msg::NODE_TYPES), (std::vector<PageRequest>{{1, 0}}));
  EXPECT_EQ(page_requests(*device, msg::NODES), (std::vector<PageRequest>{{2, 0}}));
  EXPECT_TRUE(find_entry((*dev)->capability(), "rate/request").has_value());
  // The same resource is found with and without the leading slash.
  EXPECT_TRUE(find_entry((*dev)->capability(), "/rate/request").has_value());
}

// Each case spoils one thing on the simulator and expects the whole connect to fail: the exact
// error, no alias, no event, and a session that is closed again on the device.
TEST(Negotiation, FailuresEndTheConnectAndCloseTheSession) {
  struct Case {
    const char* what;
    std::function<void(sim::Simulator&)> arrange;
    std::string error;
    // How many node-type pages are asked for before the failure, which shows how far the
    // negotiation got.
    std::size_t type_requests;
  };
  const std::vector<Case> cases = {
      {"status 5 on a node-type page",
       [](sim::Simulator& d) {
         sim::Faults f;
         f.rules.push_back(reply_rule(msg::NODE_TYPES));
         f.rules.back().status = 5;
         d.set_faults(f);
       },
       "Protocol error: Device returned error: Timeout (0x0005)", 1},
      {"status 40 on a node page, taken as 1",
       [](sim::Simulator& d) {
         sim::Faults f;
         // The node types are read without trouble and the fault strikes in the second stage, so
         // one type request is still counted.
         f.rules.push_back(reply_rule(msg::NODES));
         f.rules.back().status = 40;
         d.set_faults(f);
       },
       "Protocol error: Device returned error: Internal error (0x0001)", 1},
      {"a node page of 17 nodes",
       [](sim::Simulator& d) {
         // Adds 16 nodes, numbers 2 to 17. With the device's own node that makes 17, and the
         // layout below puts them all into one reply.
         for (std::uint16_t n = 2; n <= 17; ++n) ASSERT_TRUE(d.model().add_node({n, 2, "n" + std::to_string(n)}));
         d.model().set_page_layout(layout(0, 17));
       },
       "Protocol error: Payload deserialize error", 1},
      {"a reply cut inside its head",
       [](sim::Simulator& d) {
         sim::Faults f;
         f.rules.push_back(reply_rule(msg::NODE_TYPES));
         // Two bytes are fewer than the head needs, so there is no complete status to read either.
         f.rules.back().truncate = 2;
         d.set_faults(f);
       },
       "Protocol error: Payload deserialize error", 1},
      {"a reply of another type",
       [](sim::Simulator& d) {
         sim::Faults f;
         f.rules.push_back(reply_rule(msg::NODE_TYPES));
         // The content is a proper node-type reply under another type number, so the type has to
         // be checked before decoding.
         f.rules.back().reply_type = msg::NODES_RESP;
         d.set_faults(f);
       },
       "Protocol error: Unexpected response type: expected 9, got 11", 1},
      {"a device that never ends its pages (page 0 of 3, whatever is asked)",
       [](sim::Simulator& d) {
         add_nodes(d.model());
         // Page 0 is accepted as the answer to the first request. The second asks for page 1 and
         // gets page 0 again, which ends the negotiation after two requests. Without the index
         // check, the same page would be read again as a new one.
         d.model().set_page_layout(layout(1, 16, 0));
       },
       "Protocol error: Capability node_types page index mismatch: requested 1, got 0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh simulator for each case, so its log, model and faults start clean.
    auto device = start_device();
    ASSERT_TRUE(device);
    // The fault must be in place before the connect, because the negotiation runs inside it.
    c.arrange(*device);
    DeviceManager m;
    auto events = m.subscribe_events();
    auto dev = m.connect("x", device->udp_address(), quick());
    ASSERT_FALSE(dev.has_value());
    EXPECT_EQ(dev.error().to_string(), c.error);
    EXPECT_EQ(frames_of(*device, msg::NODE_TYPES).size(), c.type_requests);
    EXPECT_TRUE(m.aliases().empty());
    EXPECT_FALSE(events.try_recv().has_value()) << "no event for a connect that failed";
    EXPECT_TRUE(saw(*device, msg::DISCONNECT)) << "the session is closed on the device";
  }
}

// A record can be negotiated again after its connect. The new table replaces the old one as a
// whole or not at all, and a closed session is refused before anything is sent.
TEST(Negotiation, AFailedRenegotiationKeepsTheTableAndAClosedSessionIsNotAsked) {
  auto device = start_device();
  ASSERT_TRUE(device);
  DeviceManager m;
  auto dev = m.connect("again", device->udp_address(), quick());
  ASSERT_TRUE(dev.has_value()) << dev.error().to_string();
  // This is a copy, so later changes to the record do not show up in it.
  const DeviceCapability before = (*dev)->capability();
  ASSERT_FALSE(before.resources.empty());

  sim::Faults f;
  f.rules.push_back(reply_rule(msg::NODES));
  f.rules.back().status = 12;
  device->set_faults(f);
  // The type pages succeed this time and the first node page fails, so there is already half of a
  // new table when the error comes. None of it may reach the record.
  auto again = negotiate_capabilities(**dev);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Protocol error: Device returned error: Device busy (0x000C)");
  EXPECT_EQ((*dev)->capability(), before);

  // The fault is cleared so that the next refusal can come just from the closed session, not from
  // the simulator.
  device->set_faults({});
  ASSERT_TRUE(m.disconnect("again", DisconnectReason::UserInitiated));
  const std::size_t asked = frames_of(*device, msg::NODE_TYPES).size();
  auto closed = negotiate_capabilities(**dev);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().to_string(), "Session error: Session not established");
  // The count has not moved, so the closed session was noticed on the client's side.
  EXPECT_EQ(frames_of(*device, msg::NODE_TYPES).size(), asked);
  // Closing does not clear the table either; a holder of the record can still look up what the
  // device offered.
  EXPECT_EQ((*dev)->capability(), before);
}

}  // namespace
}  // namespace zarn::client::test
