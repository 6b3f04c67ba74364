// Building the replies a bridge serves from a capability record, and choosing one for a query.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/client/capability/native_pages.hpp"
#include "zarn/client/zenoh/capability/bridge_pages.hpp"
#include "zarn/client/zenoh/capability/records.hpp"

namespace zarn::client::zenoh {
namespace {

PageBytes bytes_of(std::string_view s) { return PageBytes(s.begin(), s.end()); }

// Serialises the record first, so a test takes the same way in as a real snapshot: JSON bytes to
// pages. A failure is reported here with its message and gives back an object without pages.
CapabilityPages build(const ZenohCapabilityResponse& record) {
  auto pages = build_bridge_capability_pages(bytes_of(write_json(record)));
  EXPECT_TRUE(pages.has_value()) << (pages ? "" : pages.error().message);
  return pages ? std::move(*pages) : CapabilityPages{};
}

// The order of the arguments matters to the tests: resources are numbered from 1 and nodes from 1
// (the root is 0) in the order given.
ZenohCapabilityResponse record(std::vector<std::string> resources, std::vector<std::string> nodes = {}) {
  ZenohCapabilityResponse r;
  for (auto& p : resources) r.resources.push_back({.path = std::move(p), .can_get = true});
  for (auto& n : nodes) r.nodes.push_back({std::move(n)});
  return r;
}

// Joins the nodes of all pages into one list in page order, so a test need not care where a page
// ends.
std::vector<core::NodeInfo> nodes_of(const CapabilityPages& pages) {
  std::vector<core::NodeInfo> out;
  for (const auto& bytes : pages.paged->node_pages) {
    auto page = decode_node_list_page(bytes);
    EXPECT_TRUE(page.has_value());
    for (auto& n : page->nodes) out.push_back(n);
  }
  return out;
}

// (type id, relative path, resource id) of every resource, in page order.
struct Placed {
  // The number of the node that holds the resource, 0 for the root.
  std::uint8_t type_id;
  std::string path;
  std::uint16_t resource_id;
  friend bool operator==(const Placed&, const Placed&) = default;
};
// Flattens the type pages. A node split over two pages shows up as consecutive entries with the
// same type id.
std::vector<Placed> placed(const CapabilityPages& pages) {
  std::vector<Placed> out;
  for (const auto& bytes : pages.paged->node_type_pages) {
    auto page = decode_node_type_page(bytes);
    EXPECT_TRUE(page.has_value());
    for (const auto& t : page->node_types) {
      for (const auto& r : t.resources) out.push_back({t.type_id, std::string(r.path.view()), r.resource_id});
    }
  }
  return out;
}

TEST(BridgePages, TheEmptyRecordGivesOneEmptyTypePageAndTheRootNodePage) {
  const CapabilityPages pages = build({});
  ASSERT_TRUE(pages.paged);
  // Empty lists are left out of the JSON, while the plain fields are written even at their
  // defaults.
  EXPECT_EQ(as_text(pages.full_record), R"({"device_id":0,"firmware_version":"","serial_number":""})");
  EXPECT_EQ(as_text(pages.paged->summary), R"({"device_id":0,"firmware_version":"","serial_number":"","flag":2})");
  // After the head (reserved 0, total 1, index 0) comes one entry: type 0 with no resources. A
  // page is written even when there is nothing to list.
  EXPECT_EQ(pages.paged->node_type_pages, (std::vector<PageBytes>{{0x00, 0x01, 0x00, 0x01, 0x00, 0x00}}));
  // One node: id 0, type 0, and a name of one byte, 0x2F, the slash that stands for the root.
  EXPECT_EQ(pages.paged->node_pages, (std::vector<PageBytes>{{0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2F}}));
  // "{}" is a record too: every key takes its default.
  auto braces = build_bridge_capability_pages(bytes_of("{}"));
  ASSERT_TRUE(braces.has_value());
  EXPECT_EQ(braces->paged->node_pages, pages.paged->node_pages);
}

TEST(BridgePages, ASummaryAndATypePageAsTheyAreWritten) {
  ZenohCapabilityResponse r;
  r.device_id = 2;
  r.serial_number = "ZH2K0001";
  r.resources.push_back({.path = "/hw_version", .schema_id = 283, .can_get = true, .internal = true,
                         .serde_format = "postcard"});
  const CapabilityPages pages = build(r);
  ASSERT_TRUE(pages.paged);
  // The summary carries the device's fields and no resources; those are found only in the type
  // pages.
  EXPECT_EQ(as_text(pages.paged->summary), R"({"device_id":2,"firmware_version":"","serial_number":"ZH2K0001","flag":2})");
  // reserved 0, total 1, index 0, one entry: type 0 with one resource: id 1, "hw_version", access GET,
  // schema 283 (varint 9B 02), priority 2, internal.
  const PageBytes expected{0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x0A, 'h',  'w',  '_',
                           'v',  'e',  'r',  's',  'i',  'o',  'n',  0x01, 0x9B, 0x02, 0x02, 0x01};
  // 0x0A counts the ten bytes of "hw_version", whose leading slash is gone. 283 is 2 * 128 + 27,
  // so it is written as 27 + 128 = 0x9B, then 0x02. The serde format has no place in the page.
  EXPECT_EQ(pages.paged->node_type_pages, (std::vector<PageBytes>{expected}));
}

TEST(BridgePages, NodesAreTrimmedDeduplicatedAndEachResourceGoesToItsLongestNode) {
  // Three spellings trim to "a" and give one node. "///" and the empty text trim to nothing, which
  // is the root, already there as node 0.
  const CapabilityPages dedup = build(record({}, {"/a/", "a", "a/", "///", ""}));
  EXPECT_EQ(nodes_of(dedup), (std::vector<core::NodeInfo>{*core::NodeInfo::create(0, 0, "/"),
                                                          *core::NodeInfo::create(1, 1, "a")}));

  // "a/b/c" lies under both nodes and goes to the longer, "a/b", leaving "c". "/a/b/" and "a" are
  // nodes themselves and leave an empty path. "ab/c" only shares a letter with "a" and stays with
  // the root.
  const CapabilityPages pages = build(record({"a/b/c", "/a/b/", "ab/c", "a", "x"}, {"a", "a/b"}));
  // Sorted by node, but each id is still the resource's place in the input: "c" was first and
  // keeps id 1 although it comes fourth.
  EXPECT_EQ(placed(pages), (std::vector<Placed>{{0, "ab/c", 3}, {0, "x", 5}, {1, "", 4}, {2, "c", 1}, {2, "", 2}}));
}

TEST(BridgePages, LargeNodesAndNodeListsAreSplitOverPages) {
  std::vector<std::string> many;
  // One more than the 64 resources an entry can hold.
  for (int i = 0; i < 65; ++i) many.push_back("n/r" + std::to_string(i));
  const CapabilityPages split = build(record(many, {"n"}));
  ASSERT_EQ(split.paged->node_type_pages.size(), 2u);
  auto first = decode_node_type_page(split.paged->node_type_pages[0]);
  auto second = decode_node_type_page(split.paged->node_type_pages[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->head, (PageHead{0, 2, 0}));
  EXPECT_EQ(second->head, (PageHead{0, 2, 1}));
  EXPECT_EQ(first->node_types.at(0).type_id, 1);
  // The continuation repeats the type id, so a reader must add its resources to those of the first
  // page, not replace them.
  EXPECT_EQ(second->node_types.at(0).type_id, 1);
  EXPECT_EQ(first->node_types[0].resources.size(), 64u);
  ASSERT_EQ(second->node_types[0].resources.size(), 1u);
  // Ids run on across the split instead of starting again.
  EXPECT_EQ(second->node_types[0].resources[0].resource_id, 65);

  std::vector<std::string> names;
  // Sixteen names and the root make seventeen nodes, one more than a page holds.
  for (int i = 0; i < 16; ++i) names.push_back("node" + std::to_string(i));
  const CapabilityPages seventeen = build(record({}, names));
  ASSERT_EQ(seventeen.paged->node_pages.size(), 2u);
  auto a = decode_node_list_page(seventeen.paged->node_pages[0]);
  auto b = decode_node_list_page(seventeen.paged->node_pages[1]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->head, (PageHead{0, 2, 0}));
  EXPECT_EQ(b->head, (PageHead{0, 2, 1}));
  EXPECT_EQ(a->nodes.size(), 16u);
  ASSERT_EQ(b->nodes.size(), 1u);
  EXPECT_EQ(b->nodes[0].name.view(), "node15");
  // The root took id 0, so "node15", the sixteenth name, has id 16.
  EXPECT_EQ(b->nodes[0].node_id, 16);
}

TEST(BridgePages, RecordsBeyondTheLimitsOfThePagesAreRefused) {
  struct Case {
    const char* what;
    ZenohCapabilityResponse record;
    std::string error;
  };
  // Equal paths still count one by one. The error names the total, 70000, not the first id that
  // went over.
  std::vector<std::string> resources(70000, "r");
  std::vector<std::string> nodes;
  // With the root at 0 these take the ids 1 to 256, and the last is one too many. The 510-entry
  // case below leaves out the final name to stay within this limit.
  for (int i = 0; i < 256; ++i) nodes.push_back("n" + std::to_string(i));
  std::vector<std::string> spread;  // 256 nodes, the root included, of two entries each: 510 entries
  // 255 nodes of 65 resources are 16575 ids, well below 65535, so the page count is the limit that
  // is hit. Each node needs two entries (64 + 1), and the root, which holds nothing here, adds
  // none.
  for (int n = 0; n < 255; ++n) {
    for (int r = 0; r < 65; ++r) spread.push_back("n" + std::to_string(n) + "/" + std::to_string(r));
  }
  // The 33 bytes are counted after the node's prefix is cut off: "a/" is not part of them.
  const Case cases[] = {
      {"70 000 resources", record(resources), "Bridge capability resource ID 70000 exceeds protocol maximum 65535"},
      {"a 257th node", record({}, nodes), "Bridge capability node type ID 256 exceeds protocol maximum 255"},
      {"510 type entries", record(spread, std::vector<std::string>(nodes.begin(), nodes.end() - 1)),
       "Bridge capability node type page count 510 exceeds protocol maximum 255"},
      {"a 33-byte relative path", record({"a/" + std::string(33, 'p')}, {"a"}),
       "Cannot share this device: a path is too long."},
      {"a 25-byte node path", record({}, {std::string(25, 'n')}), "Cannot share this device: a path is too long."},
  };
  for (const Case& c : cases) {
    auto pages = build_bridge_capability_pages(bytes_of(write_json(c.record)));
    ASSERT_FALSE(pages.has_value()) << c.what;
    // The exact text is compared, so a record refused for a different reason than the one meant
    // does not pass.
    EXPECT_EQ(pages.error().message, c.error) << c.what;
  }
  // Exactly at the bounds: 32 and 24 bytes fit.
  EXPECT_TRUE(build_bridge_capability_pages(
      bytes_of(write_json(record({std::string(24, 'n') + "/" + std::string(32, 'p')}, {std::string(24, 'n')})))));
  // An empty snapshot is a failure of the holder, not a record to share.
  auto empty = build_bridge_capability_pages({});
  // Differs from bytes that are no record: those are accepted and served as they are, while no
  // bytes at all are an error.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Bridge capability record is empty");
}

TEST(BridgePages, BytesThatAreNoRecordAnswerEveryQuery) {
  // Three ways to be no record: no JSON at all, JSON that is not an object, and an object with a
  // field of the wrong type.
  for (std::string_view text : {"not json", "[1,2]", R"({"device_id":"x"})"}) {
    auto pages = build_bridge_capability_pages(bytes_of(text));
    ASSERT_TRUE(pages.has_value()) << text;
    // Building succeeds, but without pages; only the original bytes are kept.
    EXPECT_FALSE(pages->paged.has_value()) << text;
    // With no pages to choose from the parameters do not matter: even an index out of range or an
    // unknown word gets the same bytes.
    for (std::string_view params : {"", "kind=summary", "kind=nodes&index=9", "x"}) {
      const PageBytes* reply = select_capability_reply(*pages, params);
      ASSERT_NE(reply, nullptr) << text << " " << params;
      EXPECT_EQ(as_text(*reply), text);
    }
  }
}

TEST(BridgePages, SelectorsNameTheRecordOrPageWanted) {
  // Three node-type pages (one per node with a resource) and one node page.
  const CapabilityPages pages = build(record({"a/x", "b/x", "c/x"}, {"a", "b", "c"}));
  // The root has no resource of its own here, so it gets no type page and indexes 0 to 2 belong to
  // a, b and c.
  ASSERT_EQ(pages.paged->node_type_pages.size(), 3u);
  const auto& p = *pages.paged;
  struct Case {
    std::string_view params;
    // The cases compare addresses, so a reply must be the very page inside the object and not an
    // equal copy; null means that the selector names nothing.
    const PageBytes* reply;
  };
  // An index that cannot be read as a number counts as 0: "-1", "++1", an empty one, and
  // 18446744073709551617, which is 2^64 + 1 and must not wrap round to 1. An index that reads well
  // but lies past the last page gives null. Of two equal keys the first is used. Once there are
  // parameters, a known kind is required.
  const Case cases[] = {
      {"", &pages.full_record},
      {"kind=summary", &p.summary},
      {"kind=summary&index=77", &p.summary},
      {"kind=node_types", &p.node_type_pages[0]},
      {"kind=node_types&index=2", &p.node_type_pages[2]},
      {"index=2&kind=node_types", &p.node_type_pages[2]},
      {"kind=node_types&index=+1", &p.node_type_pages[1]},
      {"kind=node_types&index=-1", &p.node_type_pages[0]},
      {"kind=node_types&index=x", &p.node_type_pages[0]},
      {"kind=node_types&index=", &p.node_type_pages[0]},
      {"kind=node_types&index=+", &p.node_type_pages[0]},
      {"kind=node_types&index=++1", &p.node_type_pages[0]},
      {"kind=node_types&index=18446744073709551617", &p.node_type_pages[0]},
      {"kind=node_types&index=1&index=2", &p.node_type_pages[1]},
      {"kind=node_types&index=5", nullptr},
      {"kind=nodes&index=+1", nullptr},
      {"kind=nodes&index=0", &p.node_pages[0]},
      {"kind&index=0", nullptr},
      {"index=0", nullptr},
      {"kind=other", nullptr},
      {"kind=", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(select_capability_reply(pages, c.params), c.reply) << c.params;

  // The value runs from the first "=" to the next "&", so it may hold another "="; the later
  // "kind=z" is not reached.
  EXPECT_EQ(find_selector_parameter("a=1&kind=x=y&kind=z", "kind"), "x=y");
  // A key without "=" counts as absent, not as empty.
  EXPECT_EQ(find_selector_parameter("kind&b=2", "kind"), std::nullopt);
}

TEST(BridgePages, APathLiesUnderANodeOnlyAtASlash) {
  struct Case {
    std::string_view resource, node;
    bool under;
  };
  // An equal path counts as under the node. "handle" fails because no slash follows the shared
  // letters, "Hand/x" because case matters, and a path shorter than the node is never under it.
  const Case cases[] = {{"hand/joint_command", "hand", true}, {"hand", "hand", true},
                        {"handle", "hand", false},            {"hand", "hand/joint_command", false},
                        {"Hand/x", "hand", false},            {"hand//x", "hand", true}};
  for (const Case& c : cases) EXPECT_EQ(path_under_node(c.resource, c.node), c.under) << c.resource << " " << c.node;
}

TEST(PostcardPages, PagesThatBreakTheFormDoNotDecode) {
  // One node-type page holding one resource, and one node page holding one node, written by hand.
  const auto type_page = [](std::string path, std::uint8_t priority, std::uint8_t internal) {
    // Head (reserved, total, index), one entry, type 0, one resource with id 1, then the path's
    // length. One byte is enough for the lengths used here, all below 128.
    PageBytes b{0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, static_cast<std::uint8_t>(path.size())};
    b.insert(b.end(), path.begin(), path.end());
    // Access, schema, priority and the internal flag close the resource; the last two are the ones
    // the cases spoil.
    b.insert(b.end(), {0x01, 0x09, priority, internal});
    return b;
  };
  const auto node_page = [](std::size_t count, std::string name) {
    PageBytes b{0x00, 0x01, 0x00, static_cast<std::uint8_t>(count)};
    for (std::size_t i = 0; i < count; ++i) {
      // Each node is its id, type 0 and a length-prefixed name.
      b.insert(b.end(), {static_cast<std::uint8_t>(i), 0x00, static_cast<std::uint8_t>(name.size())});
      b.insert(b.end(), name.begin(), name.end());
    }
    return b;
  };
  using K = core::PostcardErrorKind;
  // The hand-written pages must decode at the upper bounds first. Otherwise a mistake in the
  // helpers could pass for the refusals expected below.
  ASSERT_TRUE(decode_node_type_page(type_page(std::string(32, 'p'), 4, 1)));
  ASSERT_TRUE(decode_node_type_page(type_page("", 0, 0)));  // the smallest resource: six bytes
  ASSERT_TRUE(decode_node_list_page(node_page(16, std::string(24, 'n'))));
  struct Case {
    const char* what;
    PageBytes bytes;
    bool node_page;
    std::string error;
  };
  PageBytes truncated = type_page("path", 2, 0);
  // Takes off the internal flag, the page's last byte, so the decoder runs out in the middle of a
  // resource.
  truncated.pop_back();
  // Each page breaks one rule and keeps the others, so the error can come only from that rule. In
  // the UTF-8 case 0xC3 opens a two-byte character, and "(" cannot be its second byte.
  const Case cases[] = {
      {"a 33-byte path", type_page(std::string(33, 'p'), 2, 0), false, std::string(core::to_string(K::DeserializeTextTooLong))},
      {"priority 5", type_page("p", 5, 0), false, std::string(core::to_string(K::DeserializeBadEnum))},
      {"internal 2", type_page("p", 2, 2), false, std::string(core::to_string(K::DeserializeBadBool))},
      {"invalid UTF-8", type_page("\xC3(", 2, 0), false, std::string(core::to_string(K::DeserializeBadUtf8))},
      {"a truncated page", truncated, false, std::string(core::to_string(K::DeserializeUnexpectedEnd))},
      {"a 25-byte node path", node_page(1, std::string(25, 'n')), true, std::string(core::to_string(K::DeserializeTextTooLong))},
      {"17 nodes", node_page(17, "n"), true, "a node page holds at most 16 nodes, not 17"},
  };
  for (const Case& c : cases) {
    auto error = c.node_page ? decode_node_list_page(c.bytes).error() : decode_node_type_page(c.bytes).error();
    EXPECT_EQ(error.to_string(), c.error) << c.what;
  }
}

TEST(PostcardPages, TheEncodersWriteOnlyWhatDecodes) {
  auto info = *core::ResourceInfo::create(1, "p", 1, 9, 7);
  // Both values are out of range on purpose: the priority 7 given above, where 4 is the highest
  // that decodes, and a flag that is neither 0 nor 1.
  info.internal = 5;
  NodeTypePage types{{0, 1, 0}, {{3, {info}}}};
  std::array<std::uint8_t, 64> buf{};
  auto n = encode_node_type_page(types, buf);
  ASSERT_TRUE(n.has_value());
  // Only the first n bytes are the page; the rest of the buffer is untouched filler.
  auto back = decode_node_type_page(std::span(buf).first(*n));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->node_types.at(0).resources.at(0).default_priority, 0);  // out of range: written as 0
  // Any nonzero flag is written as 1, because the decoder accepts only 0 and 1.
  EXPECT_EQ(back->node_types[0].resources[0].internal, 1);

  // The page needs 13 bytes: three of head, three for the entry and its counts, seven for the
  // resource. Eight cannot hold it, and the encoder must report that rather than write a part as
  // if it were whole.
  std::array<std::uint8_t, 8> small{};
  auto full = encode_node_type_page(types, small);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), core::to_string(core::PostcardErrorKind::SerializeBufferFull));

  // One node over the limit. The encoder refuses it with the decoder's own words, so the same rule
  // holds in both directions.
  NodeListPage nodes{{0, 1, 0}, std::vector<core::NodeInfo>(17)};
  auto refused = encode_node_list_page(nodes, buf);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "a node page holds at most 16 nodes, not 17");
}

}  // namespace
}  // namespace zarn::client::zenoh
