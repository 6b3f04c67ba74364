/*
 * Checks how the simulated device describes its nodes and resources page by page. negotiate()
 * walks the node-type pages and then the node pages over a live session, read_page() decodes each
 * reply strictly, and the tests compare the merged result with the model's own table. Several
 * tests change the model while the session is open and expect the next request to show it. The
 * last one uses a bare model to check which nodes and resources it refuses.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "stream_host.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/core/capability_page.hpp"
#include "zarn/core/payload.hpp"

namespace zarn::sim::test {
namespace capability_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;

// One page as the host's capability negotiation reads it.
struct Page {
  // Carries the counter of the request back; negotiate() compares the two.
  std::uint16_t unused = 0;
  std::uint8_t total = 0;
  std::uint8_t index = 0;
  std::vector<std::pair<std::uint8_t, std::vector<core::ResourceInfo>>> types;  // node-type pages
  std::vector<core::NodeInfo> nodes;                                           // node pages
};

// Gives none for a failed reply, a short header or an entry that does not decode. node_types must
// match the request, because the two kinds of page hold different records.
std::optional<Page> read_page(const WireFrame& reply, bool node_types) {
  auto body = client::check_reply(reply, node_types ? msg::NODE_TYPES : msg::NODES);
  if (!body) return std::nullopt;
  core::PostcardReader r(*body);
  Page p;
  std::uint64_t entries = 0;
  if (!r.get_u16(p.unused) || !r.get_u8(p.total) || !r.get_u8(p.index) || !r.get_len(entries)) return std::nullopt;
  for (std::uint64_t e = 0; e < entries; ++e) {
    if (node_types) {
      auto& [type, resources] = p.types.emplace_back();
      std::uint64_t n = 0;
      if (!r.get_u8(type) || !r.get_len(n)) return std::nullopt;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!core::read_postcard(r, resources.emplace_back())) return std::nullopt;
      }
    } else if (!core::read_postcard(r, p.nodes.emplace_back())) {
      return std::nullopt;
    }
  }
  // Bytes left over fail the page: a record longer than the reader expects would otherwise pass
  // unnoticed.
  if (r.remaining() != 0) return std::nullopt;
  return p;
}

// The negotiation's loop: page 0, 1, ... until the page's index + 1 is not below its total.
struct Capability {
  std::map<std::uint8_t, std::vector<core::ResourceInfo>> types;  // merged over pages, in page order
  std::vector<core::NodeInfo> nodes;
  std::size_t type_pages = 0, node_pages = 0;
};

// One counter runs through both loops, so each request has a number of its own and a stale reply
// would show.
Capability negotiate(Session& s) {
  Capability cap;
  std::uint16_t counter = 40;
  for (bool node_types : {true, false}) {
    for (std::uint8_t index = 0;; ++index) {
      const WireFrame request = built(node_types ? client::build_node_types_request(s.sid, 0, counter, index)
                                                 : client::build_nodes_request(s.sid, 0, counter, index));
      auto reply = s.host->request(request);
      EXPECT_TRUE(reply.has_value());
      auto page = reply ? read_page(*reply, node_types) : std::nullopt;
      EXPECT_TRUE(page.has_value()) << "page " << int(index) << " does not decode";
      // EXPECT does not leave the function, so this return keeps the lines below from reading an
      // empty page; the caller gets what was merged so far.
      if (!page) return cap;
      EXPECT_EQ(reply->payload.size() <= core::kMaxWirePayload, true);
      EXPECT_EQ(page->index, index);
      EXPECT_EQ(page->unused, counter) << "the device echoes the request counter";
      ++counter;
      if (node_types) {
        ++cap.type_pages;
        for (auto& [type, resources] : page->types) {
          auto& merged = cap.types[type];
          // Appended, so a type split over several pages comes out in table order.
          merged.insert(merged.end(), resources.begin(), resources.end());
        }
      } else {
        ++cap.node_pages;
        cap.nodes.insert(cap.nodes.end(), page->nodes.begin(), page->nodes.end());
      }
      // With a total of 3, index 0 and 1 go on (1 and 2 are below 3) and index 2 stops. A total of
      // 0 stops after the first page.
      if (static_cast<std::uint8_t>(page->index + 1) >= page->total) break;
      // At 255 the sum above wraps to 0 and would not stop the walk, and the loop's own uint8
      // index would start again at 0.
      if (index == 255) break;
    }
  }
  return cap;
}

std::string text(const core::ResourceInfo& r) { return std::string(r.path.view()); }

TEST(Capability, EveryFamilyDescribesItsWholeResourceTable) {
  for (DeviceType type : {DeviceType::Glove, DeviceType::Zh1, DeviceType::Zh2}) {
    SimOptions o;
    o.identity.type = type;
    Session s(o);
    const Capability cap = negotiate(s);
    SCOPED_TRACE(std::string(to_string(type)));
    EXPECT_EQ(cap.type_pages, 1u);
    ASSERT_EQ(cap.nodes.size(), 1u);
    EXPECT_EQ(cap.nodes[0].node_id, kDeviceNode);
    EXPECT_EQ(cap.nodes[0].name.view(), "");
    ASSERT_EQ(cap.types.size(), 1u);
    const auto& listed = cap.types.at(cap.nodes[0].type_id);
    const auto table = s.sim->model().resources();
    // Asserted, not expected, because the loop below indexes both lists by the same i.
    ASSERT_EQ(listed.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(text(listed[i]), table[i].path);
      EXPECT_EQ(listed[i].resource_id, table[i].resource_id) << table[i].path;
      EXPECT_EQ(listed[i].schema_id, table[i].schema_id) << table[i].path;
      EXPECT_EQ(listed[i].access, static_cast<std::uint8_t>(table[i].access)) << table[i].path;
    }
  }
}

TEST(Capability, ResourcesAndNodesBeyondOnePageGoOnOverTheNext) {
  Session s;
  auto& model = s.sim->model();
  // 120 resources of 30-byte paths (about 39 bytes a record) need several node-type pages.
  for (std::uint16_t i = 0; i < 120; ++i) {
    // 5 + 22 + 3 = 30 bytes: numbers from 100 to 219 have three digits throughout, so the records
    // are equally long.
    std::string path = "many/" + std::string(22, 'x') + std::to_string(100 + i);
    ASSERT_TRUE(model.add_resource({path, static_cast<std::uint16_t>(1000 + i), kDeviceNode, 2, Encoding::Postcard,
                                    Access::ReadWrite, postcard(std::uint16_t{0})}));
  }
  // 20 joint nodes of a second type, each with the same two resources: 21 nodes, two node pages.
  for (std::uint16_t n = 2; n <= 21; ++n) {
    ASSERT_TRUE(model.add_node({n, 7, "finger/J" + std::to_string(n)}));
    for (auto [path, id] : {std::pair{"position", 1}, std::pair{"gain", 2}}) {
      // The same path and id on each of the 20 nodes is accepted, since the node's name is part of
      // the full path.
      ASSERT_TRUE(model.add_resource({path, static_cast<std::uint16_t>(id), n, 9, Encoding::Postcard, Access::ReadOnly,
                                      postcard(0.5f)}));
    }
  }
  const Capability cap = negotiate(s);
  // 120 records of about 39 bytes come to some 4680 bytes. A lower bound, so the exact split
  // between pages is left open.
  EXPECT_GE(cap.type_pages, 3u);
  EXPECT_EQ(cap.node_pages, 2u);
  ASSERT_EQ(cap.nodes.size(), 21u);
  EXPECT_EQ(cap.nodes[20].name.view(), "finger/J21");

  // The device node's type arrives in pieces; merged, every resource is there once, in table order.
  const auto& device = cap.types.at(kDeviceNodeType);
  std::vector<std::string> listed;
  for (const auto& r : device) listed.push_back(text(r));
  std::vector<std::string> table;
  for (const auto& r : model.resources()) {
    if (r.node_id == kDeviceNode) table.push_back(r.path);
  }
  EXPECT_EQ(listed, table);
  // The model holds 40 entries for these nodes, two for each of the 20, yet the type they share
  // lists two.
  ASSERT_EQ(cap.types.at(7).size(), 2u) << "a type shared by nodes is listed once";
  EXPECT_EQ(text(cap.types.at(7)[1]), "gain");

  // Any page alone, as its own request names it: the worked request of counter 300, page 2.
  const WireFrame request = built(client::build_node_types_request(s.sid, 0, 300, 2));
  // The middle two bytes are 300 as a varint: 0xAC holds the low seven bits, 44, plus the
  // continuation bit, and 0x02 adds 2 * 128. The last byte is the page.
  EXPECT_EQ(payload_of(request), (Bytes{0x01, 0xAC, 0x02, 0x02}));
  auto reply = s.host->request(request);
  ASSERT_TRUE(reply.has_value());
  auto page = read_page(*reply, true);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->unused, 300);
  EXPECT_EQ(page->index, 2);
  EXPECT_EQ(page->total, cap.type_pages);
}

// Without the last argument no page is stuck.
PageLayout layout(std::size_t types_per_page, std::size_t nodes_per_page, std::optional<std::uint8_t> stuck = {}) {
  PageLayout l;
  l.node_types_per_page = types_per_page;
  l.nodes_per_page = nodes_per_page;
  l.stuck_index = stuck;
  return l;
}

TEST(Capability, ThePageLayoutSpreadsTheTableOrBreaksThePages) {
  Session s;
  auto& model = s.sim->model();
  ASSERT_TRUE(model.add_node({2, 2, "hand"}));
  ASSERT_TRUE(model.add_node({3, 3, "tactile"}));
  ASSERT_TRUE(model.add_resource({"position", 1, 2, 9, Encoding::Postcard, Access::ReadOnly, postcard(0.5f)}));
  ASSERT_TRUE(model.add_resource({"frame", 1, 3, 9, Encoding::Postcard, Access::ReadOnly, postcard(0.5f)}));
  // Three types at one a page make three pages; three nodes at two a page make two, the second
  // with a single node.
  model.set_page_layout(layout(1, 2));
  const Capability cap = negotiate(s);
  EXPECT_EQ(cap.type_pages, 3u);
  EXPECT_EQ(cap.node_pages, 2u);
  EXPECT_EQ(cap.types.size(), 3u);
  EXPECT_EQ(cap.nodes.size(), 3u);

  // A device stuck on page 0 of 3 says so whichever page is asked for.
  model.set_page_layout(layout(1, 16, 0));
  // Asked directly and not through negotiate(): a loop that goes by the reported index would see 0
  // + 1 < 3 on each page and not reach its end.
  auto reply = s.host->request(built(client::build_node_types_request(s.sid, 0, 9, 2)));
  ASSERT_TRUE(reply.has_value());
  auto page = read_page(*reply, true);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->index, 0);
  EXPECT_EQ(page->total, 3);
  ASSERT_EQ(page->types.size(), 1u);
  EXPECT_EQ(page->types[0].first, 3) << "the content is still the page asked for";

  // Seventeen nodes on one page: more than a host accepts.
  for (std::uint16_t n = 4; n <= 17; ++n) ASSERT_TRUE(model.add_node({n, 2, "n" + std::to_string(n)}));
  // The device node, "hand", "tactile" and the 14 nodes from 4 to 17 make seventeen.
  model.set_page_layout(layout(0, 17));
  reply = s.host->request(built(client::build_nodes_request(s.sid, 0, 10, 0)));
  ASSERT_TRUE(reply.has_value());
  page = read_page(*reply, false);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->nodes.size(), 17u);
  EXPECT_EQ(page->total, 1);
}

TEST(Capability, TheModelRefusesNodesAHostCouldNotName) {
  DeviceModel m(Identity{});
  EXPECT_FALSE(m.add_node({kDeviceNode, 2, "again"})) << "the device node exists";
  EXPECT_FALSE(m.add_node({5, 2, std::string(25, 'n')})) << "25 bytes do not fit a node record";
  // Id 5 was refused just above with a name one byte longer, so this also shows that a refused
  // node leaves its id free.
  EXPECT_TRUE(m.add_node({5, 2, std::string(24, 'n')}));
  EXPECT_FALSE(m.add_resource({"p", 1, 5, 1, Encoding::Postcard, Access::ReadOnly, {0}, 0, 5}))
      << "a priority above 4";
  // Paths are unique as the host sees them: the node's name, then the resource's path.
  ASSERT_TRUE(m.add_node({6, 2, "hand"}));
  ASSERT_TRUE(m.add_resource({"x", 1, 6, 1, Encoding::Postcard, Access::ReadOnly, {0}}));
  EXPECT_TRUE(m.resource("hand/x").has_value());
  // Node and id differ from the resource above, but the device node adds no name of its own, so
  // both would read "hand/x" and the second is refused.
  EXPECT_FALSE(m.add_resource({"hand/x", 9, kDeviceNode, 1, Encoding::Postcard, Access::ReadOnly, {0}}));
}

}  // namespace
}  // namespace capability_test
}  // namespace zarn::sim::test
