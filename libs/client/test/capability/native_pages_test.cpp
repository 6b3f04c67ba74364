/*
 * Feeds hand-encoded capability pages to the page decoders, then checks the paging rule and the
 * mapping of format texts to payload encodings. The page builders write the same postcard layout
 * the decoders read, so a test can bend one value and see whether the whole page is refused. The
 * format tests need no pages: they compare return values and read warnings from a log capture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/client/capability/native_pages.hpp"
#include "zarn/client/capability/payload_format.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The defaults form a resource that decodes, so a case that sets one field is refused for that
// field alone.
struct RawResource {
  std::uint16_t id = 1;
  std::string path = "rate/request";
  std::uint8_t access = 3, priority = 2, internal = 0;
  std::uint16_t schema = 548;
};

// Both page kinds start with this head. 0x1234 takes two varint bytes (B4 24), so a full head with
// a small entry count is five bytes long.
void head(core::PostcardWriter& w, std::uint8_t total, std::uint8_t index, std::size_t entries) {
  w.put_varint(0x1234);
  w.put_u8(total);
  w.put_u8(index);
  w.put_varint(entries);
}

// The wire order is id, path, access, schema, priority, internal. It differs from the order of the
// fields in RawResource, so keep the two apart when adding a field.
Bytes type_page(std::uint8_t total, std::uint8_t index, const std::vector<std::pair<std::uint8_t, std::vector<RawResource>>>& types) {
  Bytes out;
  core::PostcardWriter w(out);
  head(w, total, index, types.size());
  for (const auto& [type_id, resources] : types) {
    w.put_u8(type_id);
    w.put_varint(resources.size());
    for (const RawResource& r : resources) {
      w.put_varint(r.id);
      w.put_str(r.path);
      w.put_u8(r.access);
      w.put_varint(r.schema);
      w.put_u8(r.priority);
      w.put_u8(r.internal);
    }
  }
  return out;
}

// The announced count and the number of nodes written are the same, so a page of 17 is refused for
// its size and not for missing bytes. Ids run upwards from 7.
Bytes node_page(std::uint8_t total, std::uint8_t index, std::size_t count, std::string name = "hand") {
  Bytes out;
  core::PostcardWriter w(out);
  head(w, total, index, count);
  for (std::size_t i = 0; i < count; ++i) {
    w.put_varint(7 + i);
    w.put_u8(2);
    w.put_str(name);
  }
  return out;
}

TEST(NativePages, NodeTypePageDecodesEveryField) {
  // The second resource differs from the defaults in each field, so a decoder that reused the
  // first one would show. Type 5 has no resources, which is a valid, empty list.
  auto page = decode_node_type_page(type_page(3, 1, {{1, {{}, {.id = 9, .path = "hw_version", .access = 1, .priority = 4, .internal = 1, .schema = 283}}}, {5, {}}}));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->head, (PageHead{0x1234, 3, 1}));
  ASSERT_EQ(page->node_types.size(), 2u);
  EXPECT_EQ(page->node_types[0].type_id, 1);
  ASSERT_EQ(page->node_types[0].resources.size(), 2u);
  const core::ResourceInfo& hw = page->node_types[0].resources[1];
  EXPECT_EQ(hw.resource_id, 9);
  EXPECT_EQ(hw.path.view(), "hw_version");
  EXPECT_EQ(hw.access, 1);
  EXPECT_EQ(hw.schema_id, 283);
  EXPECT_EQ(hw.default_priority, 4);
  EXPECT_EQ(hw.internal, 1);
  EXPECT_TRUE(page->node_types[1].resources.empty());
}

TEST(NativePages, PagesThatBreakABoundDoNotDecode) {
  struct Case {
    const char* what;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"a 33-byte path", type_page(1, 0, {{1, {{.path = std::string(33, 'p')}}}})},
      {"a priority of 5", type_page(1, 0, {{1, {{.priority = 5}}}})},
      {"an internal flag of 2", type_page(1, 0, {{1, {{.internal = 2}}}})},
      {"a resource cut short", [] {
         Bytes b = type_page(1, 0, {{1, {{}}}});
         // The last byte is the internal flag of the only resource, so the page ends one byte
         // before that resource does.
         b.pop_back();
         return b;
       }()},
      {"a forged type count", [] {
         Bytes b = type_page(1, 0, {});
         // With no types the body is the head alone and its last byte is the type count. 0x7F
         // announces 127 types with nothing behind it.
         b.back() = 0x7F;
         return b;
       }()},
      {"no head", Bytes{0x01, 0x02}},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_node_type_page(c.body).has_value()) << c.what;
  // The limits themselves decode: 32 bytes of path and priority 4. The refusals above are one step
  // past them.
  EXPECT_TRUE(decode_node_type_page(type_page(1, 0, {{1, {{.path = std::string(32, 'p'), .priority = 4}}}})).has_value());
}

TEST(NativePages, NodePageHoldsAtMostSixteenNodesOfShortNames) {
  auto page = decode_node_list_page(node_page(2, 1, 16));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->head, (PageHead{0x1234, 2, 1}));
  ASSERT_EQ(page->nodes.size(), 16u);
  EXPECT_EQ(page->nodes[0].node_id, 7);
  EXPECT_EQ(page->nodes[0].type_id, 2);
  EXPECT_EQ(page->nodes[0].name.view(), "hand");
  EXPECT_FALSE(decode_node_list_page(node_page(1, 0, 17)).has_value()) << "17 nodes";
  EXPECT_FALSE(decode_node_list_page(node_page(1, 0, 1, std::string(25, 'n'))).has_value()) << "a 25-byte name";
  EXPECT_TRUE(decode_node_list_page(node_page(1, 0, 1, std::string(24, 'n'))).has_value());
}

TEST(NativePages, TheLastPageIsTheOneWhoseNextIndexIsNotBelowTheCount) {
  struct Case {
    std::uint8_t index, total;
    bool next;
  };
  // There is a next page when index + 1 is below the count: 1 of 3 gives 2 < 3, while 2 of 3 gives
  // 3 < 3 and stops. A count of 0 stops at once.
  for (const Case c : {Case{0, 3, true}, Case{1, 3, true}, Case{2, 3, false}, Case{0, 1, false}, Case{0, 0, false},
                       Case{254, 255, false},
                       // 8-bit arithmetic wraps to 0; the walk never gets there (each page must be the one asked
                       // for, and page 254 of 255 is the last a count can announce).
                       Case{255, 255, true}}) {
    // PageHead takes the count before the index, the reverse of Case. The int casts make the
    // message print numbers, as a stream shows an 8-bit value as a character.
    EXPECT_EQ(has_next_page({0, c.total, c.index}), c.next) << int(c.index) << "/" << int(c.total);
  }
}

TEST(PayloadFormat, TextsMapToEncodingsAndUnknownOnesWarn) {
  struct Case {
    const char* text;
    PayloadEncoding encoding;
    bool warns;
  };
  const Case cases[] = {
      {"json", PayloadEncoding::Json, false},         {"le_bytes", PayloadEncoding::LeBytes, false},
      {"postcard", PayloadEncoding::Postcard, false}, {"", PayloadEncoding::Postcard, false},
      {"JSON", PayloadEncoding::Json, false},         {"Le_Bytes", PayloadEncoding::LeBytes, false},
      {"cbor", PayloadEncoding::Postcard, true},      {"CBOR", PayloadEncoding::Postcard, true},
  };
  for (const Case& c : cases) {
    // A new capture for each text keeps the count to the warnings of a single parse.
    rt::log::Capture cap;
    EXPECT_EQ(parse_payload_format(c.text), c.encoding) << c.text;
    EXPECT_EQ(cap.count(rt::log::Level::Warn, "zarn_client::capability", "defaulting to Postcard"), c.warns ? 1u : 0u)
        << c.text;
  }
  rt::log::Capture cap;
  parse_payload_format("CBOR");
  // The text was given in capitals; the warning quotes it in lower case.
  EXPECT_TRUE(cap.contains(rt::log::Level::Warn, "zarn_client::capability",
                           "Unknown data format 'cbor', defaulting to Postcard"));
}

TEST(PayloadFormat, JointCommandDeclaredAsBytesIsServedAsAJointCommand) {
  // The declared text "postcard" is overridden here, as schema 17 on this exact path becomes 314
  // in LeBytes. A row that already says 314 keeps its declared format.
  EXPECT_EQ(normalize_entry("joint_command", 17, "postcard"), (EntryFormat{314, PayloadEncoding::LeBytes}));
  EXPECT_EQ(normalize_entry("joint_command", 314, "json"), (EntryFormat{314, PayloadEncoding::Json}));
  EXPECT_EQ(normalize_entry("hand/joint_command", 17, ""), (EntryFormat{17, PayloadEncoding::Postcard}));
}

}  // namespace
}  // namespace zarn::client
