// The conversions by schema id: the byte tables of each direction, the misfits, the negotiated
// encodings, the membership of every 16-bit id and a round trip of every row.
#include "zarn/client/value_conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/sample_values.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/sim/device_model.hpp"

namespace zarn::client {
namespace {

namespace json = core::json;
using core::schemas::PayloadEncoding;
using core::schemas::SchemaId;
using Bytes = std::vector<std::uint8_t>;
using Kind = ValueCodecError::Kind;

constexpr auto kPostcard = PayloadEncoding::Postcard;
constexpr auto kJson = PayloadEncoding::Json;
constexpr auto kLe = PayloadEncoding::LeBytes;

// The rows of the conversion table as the commands document them.
constexpr std::array<SchemaId, 119> kRows = {
    1,      2,      3,      4,      5,      6,      7,      8,      9,      10,     11,     12,     17,     18,
    19,     20,     21,     256,    257,    258,    259,    260,    261,    262,    266,    267,    272,    276,
    277,    278,    279,    280,    282,    283,    284,    287,    288,    289,    290,    291,    292,    293,
    294,    295,    296,    297,    298,    299,    300,    301,    302,    303,    304,    305,    306,    307,
    308,    309,    310,    311,    312,    313,    314,    315,    316,    317,    318,    319,    320,    321,
    322,    323,    324,    325,    326,    327,    328,    329,    330,    331,    332,    333,    334,    335,
    336,    337,    338,    339,    340,    341,    342,    343,    346,    529,    530,    533,    544,    545,
    546,    547,    548,    549,    550,    551,    552,    553,    554,    555,    556,    0x8001, 0x8002, 0x8003,
    0x8004, 0x8005, 0x8006, 0x8007, 0x8008, 0x8101, 0x8102,
};

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// The decoded value as compact JSON text, or "<kind>: <cause>".
std::string decoded(SchemaId id, const Bytes& payload, PayloadEncoding e = kPostcard) {
  auto v = decode_frame_by_schema(id, payload, e);
  if (!v) return std::string(v.error().to_string()) + ": " + v.error().cause;
  return json::dump(*v);
}

TEST(DecodeFrameBySchema, PostcardByteTable) {
  struct Case {
    SchemaId id;
    Bytes payload;
    std::string_view expected;
  };
  const Case cases[] = {
      {1, {0x07}, "7"},
      {1, {0x07, 0x08}, "7"},
      {1, {}, "failed to parse data: Hit the end of buffer, expected more data"},
      {2, {0xAC, 0x02}, "300"},
      {6, {0x01}, "-1"},
      {5, {0xFF}, "-1"},
      {11, {0x01}, "true"},
      {11, {0x02}, "failed to parse data: Found a bool that wasn't 0 or 1"},
      {9, {0x00, 0x00, 0x80, 0x3F}, "1.0"},
      {9, {0x00, 0x00, 0xC0, 0x7F}, "null"},
      {4, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "18446744073709551615"},
      {12, {0x03, 0x61, 0x62, 0x63}, "\"abc\""},
      {12, {0x05, 0x61}, "failed to parse data: Hit the end of buffer, expected more data"},
      {17, {0x02, 0x0A, 0x0B}, "[10,11]"},
      {20, {0x01, 0xCD, 0xCC, 0xCC, 0x3D}, "[0.1]"},  // a 32-bit 0.1 keeps its own shortest text
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.id, c.payload), c.expected) << "id " << c.id;
}

TEST(DecodeFrameBySchema, RecordsPrintTheirKeysSorted) {
  // TactileFrame is declared header, then data; EmfPose (0x8002) decodes like any other row.
  const Bytes frame = {0x07, 0x2A, 0x02, 'l', 'h', 0x01, 0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(decoded(256, frame), R"({"data":[1.0],"header":{"frame_id":"lh","seq":7,"timestamp_us":42}})");
  const auto pose = decoded(0x8002, Bytes(64, 0));
  EXPECT_EQ(pose.rfind(R"({"confidence":0.0,"pose":{)", 0), 0u) << pose;
}

TEST(EncodeValueBySchema, PostcardByteTable) {
  struct Case {
    SchemaId id;
    std::string_view value;
    Bytes expected;
  };
  const Case cases[] = {
      {2, "300", {0xAC, 0x02}},   {1, "7", {0x07}},     {11, "true", {0x01}},
      {6, "-1", {0x01}},          {5, "-1", {0xFF}},    {9, "1", {0x00, 0x00, 0x80, 0x3F}},
      {12, "\"abc\"", {0x03, 0x61, 0x62, 0x63}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_value_by_schema(c.id, parse(c.value), kPostcard), c.expected) << c.id << " " << c.value;
  }
}

TEST(EncodeValueBySchema, ValuesThatDoNotFitTheTypeAreJsonErrors) {
  const std::pair<SchemaId, std::string_view> misfits[] = {
      {1, "256"}, {1, "1.5"}, {1, "\"7\""}, {1, "-1"}, {11, "1"}, {12, "7"},
      {283, R"({"major":1,"minor":2})"},  // HwVersion without its patch field
  };
  for (const auto& [id, value] : misfits) {
    auto r = encode_value_by_schema(id, parse(value), kPostcard);
    ASSERT_FALSE(r) << id << " " << value;
    EXPECT_EQ(r.error().kind, Kind::Json) << id << " " << value;
    EXPECT_EQ(r.error().to_string(), "value does not match the expected type");
    EXPECT_FALSE(r.error().cause.empty());
  }
  EXPECT_EQ(encode_value_by_schema(283, parse(R"({"major":1,"minor":2})"), kPostcard).error().cause,
            "missing field `patch`");
}

// A number beyond a float's range is refused at any depth, naming where it stands, so that no SET carries the
// infinity it would read as. What stays within range (the largest f32, a value that underflows to zero) is written.
TEST(EncodeValueBySchema, ANumberBeyondAFloatsRangeIsRefused) {
  const std::string ones = ",1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}";
  const std::string range = "expected f32 (a finite value from -3.4028235e+38 to 3.4028235e+38)";
  const struct {
    SchemaId id;
    std::string value;
    std::string cause;
  } refused[] = {
      {9, "1e39", "invalid value: number `1e39`, " + range},
      {9, "-1e39", "invalid value: number `-1e39`, " + range},
      {324, "{\"joints\":[1e39" + ones, "invalid value: number `1e39` at `joints[0]`, " + range},  // EffortLimitVec
      {0x8004,  // FrameTransforms: a fixed array inside a record inside a list
       R"({"transforms":[{"timestamp_us":1,"parent_frame_id":"a","child_frame_id":"b","translation":[0,0,2],)"
       R"("rotation":[0,0,0,1]},{"timestamp_us":2,"parent_frame_id":"a","child_frame_id":"b",)"
       R"("translation":[0,0,1],"rotation":[0,0,-1e40,1]}]})",
       "invalid value: number `-1e40` at `transforms[1].rotation.z`, " + range},
  };
  for (const auto& c : refused) {
    auto r = encode_value_by_schema(c.id, parse(c.value), kPostcard);
    ASSERT_FALSE(r) << c.id << " " << c.value;
    EXPECT_EQ(r.error(), ValueCodecError::json(c.cause)) << c.id << " " << c.value;
  }
  EXPECT_EQ(encode_value_by_schema(9, parse("3.4028234e38"), kPostcard), (Bytes{0xFF, 0xFF, 0x7F, 0x7F}));
  EXPECT_EQ(encode_value_by_schema(9, parse("1e-50"), kPostcard), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(encode_value_by_schema(324, parse("{\"joints\":[100" + ones), kPostcard).has_value());
}

// The bytes follow the resource's encoding: a le_bytes u16 of 300 (2C 01) read as postcard would
// show 44, so it is refused rather than shown wrongly.
TEST(ConversionsBySchema, UseTheNegotiatedEncoding) {
  EXPECT_EQ(decoded(2, {0x2C, 0x01}, kPostcard), "44");
  EXPECT_EQ(decoded(2, {0x2C, 0x01}, kLe), "failed to parse data: u16 does not support le_bytes deserialization");
  EXPECT_EQ(encode_value_by_schema(2, parse("300"), kLe).error(),
            ValueCodecError::postcard("u16 does not support le_bytes serialization"));

  EXPECT_EQ(decoded(2, {'3', '0', '0', '\n'}, kJson), "300");
  EXPECT_EQ(decoded(2, {'3', '0', '0', ' ', 'x'}, kJson).rfind("failed to parse data: trailing characters", 0), 0u);
  EXPECT_EQ(encode_value_by_schema(2, parse("300"), kJson), (Bytes{'3', '0', '0'}));
  EXPECT_EQ(encode_value_by_schema(12, parse("\"abc\""), kJson), (Bytes{'"', 'a', 'b', 'c', '"'}));

  EXPECT_EQ(decoded(17, {0x02, 0x0A, 0x0B}, kLe), "[2,10,11]");
  EXPECT_EQ(encode_value_by_schema(17, parse("[10,11]"), kLe), (Bytes{0x0A, 0x0B}));
  EXPECT_EQ(decoded(256, {0x01}, kLe),
            "failed to parse data: zarn_core::schemas::generated::tactile_frame::TactileFrame does not support "
            "le_bytes deserialization");
}

// Every 16-bit id, both directions: a row exactly for the ids of the table, NoSchema for the rest
// (0, the schema-table ids left out such as 263 and 0x9001, and every id without a type).
TEST(ConversionsBySchema, MembershipOfEveryId) {
  const Bytes payload = {0x00, 0x00, 0x00, 0x00};
  const json::Value zero = json::Value::number("0");
  std::size_t rows = 0;
  for (std::uint32_t i = 0; i <= 0xFFFF; ++i) {
    const auto id = static_cast<SchemaId>(i);
    const bool listed = std::ranges::find(kRows, id) != kRows.end();
    const auto d = decode_frame_by_schema(id, payload, kPostcard);
    const auto e = encode_value_by_schema(id, zero, kPostcard);
    const bool decode_row = d || d.error().kind != Kind::NoSchema;
    const bool encode_row = e || e.error().kind != Kind::NoSchema;
    EXPECT_EQ(decode_row, listed) << "decode, id " << id;
    EXPECT_EQ(encode_row, listed) << "encode, id " << id;
    rows += decode_row ? 1 : 0;
  }
  EXPECT_EQ(rows, 119u);
  const auto none = decode_frame_by_schema(263, payload, kPostcard);
  EXPECT_EQ(none.error(), ValueCodecError::no_schema());
  EXPECT_EQ(none.error().to_string(), "message type not recognized by this CLI");
}

// Each row's sample value goes to bytes and back to the same JSON value, in postcard and JSON (and
// in le_bytes for the byte sequence, the one type that has it).
TEST(ConversionsBySchema, EveryRowRoundTrips) {
  int seed = 1;
  for (SchemaId id : kRows) {
    const auto* descriptor = test::descriptor_of_id(id);
    ASSERT_NE(descriptor, nullptr) << id;
    const json::Value sample = test::sample_value(*descriptor, seed++);
    for (PayloadEncoding e : {kPostcard, kJson, kLe}) {
      if (e == kLe && id != 17) continue;
      auto bytes = encode_value_by_schema(id, sample, e);
      ASSERT_TRUE(bytes) << id << " encoding " << int(e) << ": " << bytes.error().cause;
      auto back = decode_frame_by_schema(id, *bytes, e);
      ASSERT_TRUE(back) << id << " encoding " << int(e) << ": " << back.error().cause;
      EXPECT_EQ(json::dump(*back), json::dump(sample)) << id << " encoding " << int(e);
    }
  }
}

// The simulated device's own value checks accept what the conversions write, in each encoding, and
// what they read back is what was written.
TEST(ConversionsBySchema, SimulatorResourceOfEachEncoding) {
  sim::DeviceModel device(sim::Identity{});
  struct Case {
    std::string_view path;
    std::string_view initial;
    std::string_view written;
  };
  const Case cases[] = {
      {"sim/counter", "0", "300"},            // u16, postcard
      {"sim/note", R"("hello")", R"("bye")"},  // String, JSON
      {"sim/raw", "[1,2,3]", "[10,11]"},      // Vec<u8>, le_bytes
  };
  for (const auto& c : cases) {
    const auto r = device.resource(c.path).value();
    const auto encoding = static_cast<PayloadEncoding>(r.encoding);
    EXPECT_EQ(decoded(r.schema_id, r.value, encoding), c.initial) << c.path;
    auto bytes = encode_value_by_schema(r.schema_id, parse(c.written), encoding);
    ASSERT_TRUE(bytes) << c.path;
    EXPECT_EQ(device.write(r.node_id, r.resource_id, *bytes).status, core::StatusCode::Success) << c.path;
    EXPECT_EQ(decoded(r.schema_id, device.read(r.node_id, r.resource_id)->value, encoding), c.written) << c.path;
  }
  // Postcard bytes on the JSON resource are refused by the device, as the wrong encoding would be.
  const auto note = device.resource("sim/note").value();
  auto postcard = encode_value_by_schema(note.schema_id, parse(R"("x")"), kPostcard).value();
  EXPECT_NE(device.write(note.node_id, note.resource_id, postcard).status, core::StatusCode::Success);
}

}  // namespace
}  // namespace zarn::client
