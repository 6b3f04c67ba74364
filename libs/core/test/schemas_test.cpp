// The declarations and every generic operation over them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "schema_test_support.hpp"
#include "test_schemas.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {
namespace schemas_test {  // its own names in the unity unit it shares
namespace {

using test_support::Bytes;
using test_support::postcard;
using testing::Mode;
using testing::Options;

TEST(SchemaTypes, VisitSchemaResolvesEachIdToTheTypeThatDeclaresIt) {
  std::set<SchemaId> seen;
  for (SchemaId id : ALL_SCHEMA_IDS) {
    EXPECT_TRUE(seen.insert(id).second) << id;
    auto own = visit_schema(id, []<class T>(std::type_identity<T>) { return *schema_id_of<T>(); });
    ASSERT_TRUE(own.has_value()) << id;
    EXPECT_EQ(*own, id);
  }
  EXPECT_EQ(ALL_SCHEMA_IDS.front(), 1);
  for (SchemaId id : {0, 13, 16, 22, 255, 0x9000, 0xFFFF}) {
    auto r = visit_schema(id, []<class T>(std::type_identity<T>) {});
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error(), UnknownSchemaId{id});
  }
  EXPECT_EQ(UnknownSchemaId{0x9002}.message(), "no schema type has id 0x9002");
  // The same call shape decodes any payload by id.
  const Bytes wire = {0x03, 'a', 'b', 'c'};
  auto text = visit_schema(0x9001, [&]<class T>(std::type_identity<T>) -> std::string {
    auto v = deserialize_postcard<T>(wire);
    return v ? serialize_json(*v) : std::string(to_string(v.error()));
  });
  EXPECT_EQ(text, "{\"message\":\"abc\"}");
}

// Keys match byte for byte in declaration order; anything else is the "ignore" index.
static_assert(field_index<PointField>("name") == 0);
static_assert(field_index<PointField>("type") == 2);
static_assert(field_index<PointField>("Type") == 3);
static_assert(field_index<PointField>("") == 3);

TEST(BuildingBlocks, GoldenWireBytes) {
  EXPECT_EQ(postcard(FrameHeader{300, 127, ""}), (Bytes{0xAC, 0x02, 0x7F, 0x00}));
  EXPECT_EQ(postcard(FrameHeader{1, 2, "ab"}), (Bytes{0x01, 0x02, 0x02, 'a', 'b'}));
  EXPECT_EQ(postcard(ExampleOutput{"abc"}), (Bytes{0x03, 'a', 'b', 'c'}));
  EXPECT_EQ(postcard(PointField{"x", 4, 7}), (Bytes{0x01, 'x', 0x04, 0x07}));
  EXPECT_EQ(postcard(Vector3{1, 2, 3}),
            (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40}));
  // A pose: three floats without a count, then the quaternion inline.
  const Bytes pose = postcard(Pose{});
  ASSERT_EQ(pose.size(), 28u);
  EXPECT_EQ(Bytes(pose.end() - 4, pose.end()), (Bytes{0x00, 0x00, 0x80, 0x3F}));  // w = 1
  EXPECT_EQ(postcard(Quaternion_for_double{}).size(), 32u);

  std::array<std::uint8_t, 24> fits{};
  EXPECT_EQ(serialize_postcard_into(Vector3F64{1, 2, 3}, fits), 24u);
  std::array<std::uint8_t, 23> too_small{};
  auto full = serialize_postcard_into(Vector3F64{1, 2, 3}, too_small);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(to_string(full.error()), "The serialize buffer is full");

  auto truncated = deserialize_postcard<FrameHeader>(Bytes{0x01, 0x02, 0x03, 'a'});
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(to_string(truncated.error()), "Hit the end of buffer, expected more data");
  EXPECT_EQ(deserialize_postcard<ExampleOutput>(Bytes{0x01, 'z', 0xEE}), ExampleOutput{"z"});  // trailing ignored
}

TEST(BuildingBlocks, JsonFieldOrderOfTextAndValue) {
  const FrameHeader h{1, 2, "a"};
  EXPECT_EQ(serialize_json(h), "{\"seq\":1,\"timestamp_us\":2,\"frame_id\":\"a\"}");
  EXPECT_EQ(json::dump(to_json_value(h)), "{\"frame_id\":\"a\",\"seq\":1,\"timestamp_us\":2}");
  EXPECT_EQ(serialize_json(FrameHeader{}), "{\"seq\":0,\"timestamp_us\":0,\"frame_id\":\"\"}");
  EXPECT_EQ(serialize_json(Vector3{0.1f, std::nanf(""), -std::numeric_limits<float>::infinity()}),
            "{\"x\":0.1,\"y\":null,\"z\":null}");
  EXPECT_EQ(serialize_json(Pose{}, true),
            "{\n"
            "  \"position\": [\n    0.0,\n    0.0,\n    0.0\n  ],\n"
            "  \"orientation\": {\n    \"x\": 0.0,\n    \"y\": 0.0,\n    \"z\": 0.0,\n    \"w\": 1.0\n  }\n"
            "}");
  EXPECT_EQ(serialize_json(std::vector<std::uint8_t>{}, true), "[]");
  EXPECT_EQ(serialize_json(Options{"", 1.0f, std::nullopt, Mode::Idle, {0, 0, 0}, 7}),
            "{\"name\":\"\",\"scale\":1.0,\"unit\":null,\"mode\":\"Idle\",\"offsets\":[0,0,0],\"code\":7}");
}

TEST(BuildingBlocks, TextFailuresOfThePart) {
  // A missing required field is reported by the first in declaration order.
  EXPECT_EQ(from_json_text<PointField>("{}").error().to_string(), "missing field `name` at line 1 column 2");
  EXPECT_EQ(from_json_text<PointField>("[\"x\",4]").error().to_string(),
            "invalid length 2, expected struct PointField with 3 elements at line 1 column 7");
  EXPECT_EQ(from_json_text<ExampleOutput>("[]").error().to_string(),
            "invalid length 0, expected struct ExampleOutput with 1 element at line 1 column 2");
  EXPECT_EQ(from_json_text<Pose>("{\"position\":[1,2],\"orientation\":[0,0,0,1]}").error().message,
            "invalid length 2, expected an array of length 3");
  EXPECT_EQ(from_json_text<Pose>("{\"position\":[1,2,3],\"orientation\":{\"x\":0}}").error().message,
            "missing field `y`");
  EXPECT_EQ(from_json_text<FrameHeader>("{\"seq\":1,\"timestamp_us\":2,\"frame_id\":\"\"}"), (FrameHeader{1, 2, ""}));
  EXPECT_EQ(from_json_text<Quaternion_for_double>("[1,2,3,4]"), (Quaternion_for_double{1, 2, 3, 4}));
  EXPECT_EQ(from_json_text<Quaternion_for_float>("1").error().message,
            "invalid type: integer `1`, expected struct Quaternion");
}

struct ValueCase {
  std::string_view json;
  std::string_view error;
};

template <class T>
std::string value_reader_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "(parse) " + v.error().to_string();
  auto r = from_json_value<T>(*v);
  return r ? "(read)" : r.error().to_string();
}

TEST(JsonValueReader, FailureTable) {
  EXPECT_EQ(value_reader_error<Quaternion_for_float>("{\"x\":1,\"y\":2,\"z\":3}"), "missing field `w`");
  EXPECT_EQ(value_reader_error<Quaternion_for_float>("{}"), "missing field `x`");
  EXPECT_EQ(from_json_value<Quaternion_for_float>(*json::parse("[1,2,3,4]")), (Quaternion_for_float{1, 2, 3, 4}));
  EXPECT_EQ(value_reader_error<Vector3F64>("[1,2,3,4]"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_reader_error<PointField>("[\"x\",4]"), "invalid length 2, expected struct PointField with 3 elements");
  EXPECT_EQ(value_reader_error<PointField>("\"x\""), "invalid type: string \"x\", expected struct PointField");
  EXPECT_EQ(value_reader_error<PointField>("{\"name\":5,\"offset\":0,\"type\":0}"), "invalid type: number, expected a string");
  // Members are met in ascending key order: `x` fails before `z`.
  EXPECT_EQ(value_reader_error<Vector3F64>("{\"z\":\"a\",\"x\":\"b\",\"y\":0}"), "invalid type: string \"b\", expected f64");
  // A number that is no integer of the field's width names the field and the range.
  for (std::string_view bad : {"256", "-1", "1.0", "1e2"}) {
    EXPECT_EQ(value_reader_error<testing::TwoBytes>("{\"a\":" + std::string(bad) + ",\"b\":0}"),
              "invalid value: number `" + std::string(bad) + "` at `a`, expected u8 (an integer from 0 to 255)")
        << bad;
  }
  EXPECT_EQ(value_reader_error<testing::TwoBytes>("{\"a\":\"7\",\"b\":0}"), "invalid type: string \"7\", expected u8");
  EXPECT_EQ(value_reader_error<std::int32_t>("-2147483648"), "(read)");
  EXPECT_EQ(value_reader_error<std::int32_t>("2147483648"),
            "invalid value: number `2147483648`, expected i32 (an integer from -2147483648 to 2147483647)");
  EXPECT_EQ(from_json_value<float>(*json::parse("2")), 2.0f);
  EXPECT_EQ(value_reader_error<float>("null"), "invalid type: null, expected f32");
  EXPECT_EQ(value_reader_error<Pose>("{\"position\":[1,2],\"orientation\":[0,0,0,1]}"),
            "invalid length 2, expected an array of length 3");
  EXPECT_EQ(value_reader_error<Pose>("{\"position\":[1,2,3,4],\"orientation\":[0,0,0,1]}"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(from_json_value<std::vector<std::uint16_t>>(*json::parse("[]")), std::vector<std::uint16_t>{});
  EXPECT_EQ(value_reader_error<Options>("{\"name\":\"a\",\"mode\":\"Jog\",\"offsets\":[0,0,0]}"),
            "unknown variant `Jog`, expected one of `Idle`, `Run`, `Stop`");
  EXPECT_EQ(from_json_value<Options>(*json::parse("{\"name\":\"a\",\"mode\":{\"Run\":null},\"offsets\":[0,0,0]}"))->mode,
            Mode::Run);
}

TEST(LeBytes, OnlyByteSequencesHaveTheForm) {
  EXPECT_EQ(to_le_bytes(FrameHeader{}).error(),
            "zarn_core::schemas::generated::frame_header::FrameHeader does not support le_bytes serialization");
  EXPECT_EQ(from_le_bytes<ExampleOutput>(Bytes{1, 2}).error(),
            "zarn_core::schemas::generated::example_output::ExampleOutput does not support le_bytes deserialization");
  EXPECT_EQ(to_le_bytes(Quaternion_for_double{}).error(),
            "zarn_core::schemas::quaternion::Quaternion does not support le_bytes serialization");
  EXPECT_EQ(to_le_bytes(Vector3F64{}).error(),
            "zarn_core::schemas::generated::vector3_f64::Vector3F64 does not support le_bytes serialization");
  EXPECT_EQ(to_le_bytes(std::uint64_t{7}).error(), "u64 does not support le_bytes serialization");
  EXPECT_EQ(from_le_bytes<float>(Bytes{}).error(), "f32 does not support le_bytes deserialization");
  EXPECT_EQ(to_le_bytes(std::string{}).error(), "std::string does not support le_bytes serialization");
  EXPECT_EQ(to_le_bytes(std::vector<std::uint16_t>{}).error(),
            "std::vector<std::uint16_t> does not support le_bytes serialization");
  EXPECT_EQ(to_le_bytes(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  EXPECT_EQ(from_le_bytes<Bytes>(Bytes{9, 8}), (Bytes{9, 8}));
}

TEST(Descriptors, CarryWhatTheJsonSchemaNeeds) {
  const TypeDescriptor& example = Codec<ExampleOutput>::descriptor();
  EXPECT_EQ(example.kind, Kind::Record);
  EXPECT_EQ(example.id, 0x9001);
  EXPECT_EQ(example.schema_name, "ExampleOutput");
  EXPECT_FALSE(example.description.empty());
  ASSERT_EQ(example.fields.size(), 1u);
  EXPECT_EQ(example.fields[0].key, "message");
  EXPECT_EQ(example.fields[0].description, "输出消息");
  EXPECT_EQ(example.fields[0].type->kind, Kind::String);

  const TypeDescriptor& pose = Codec<Pose>::descriptor();
  EXPECT_EQ(pose.fields[0].type->kind, Kind::Array);
  EXPECT_EQ(pose.fields[0].type->length, 3u);
  EXPECT_EQ(pose.fields[0].type->element->kind, Kind::F32);
  EXPECT_EQ(pose.fields[1].type->schema_name, "Quaternion_for_float");
  EXPECT_EQ(pose.fields[1].type->name, "Quaternion");
  EXPECT_EQ(Codec<Quaternion_for_double>::descriptor().schema_name, "Quaternion_for_double");
  EXPECT_EQ(pose.fields[1].type, &Codec<Quaternion_for_float>::descriptor());  // one descriptor per type

  const TypeDescriptor& options = Codec<Options>::descriptor();
  EXPECT_TRUE(options.fields[1].has_default);
  EXPECT_EQ(json::dump(options.fields[1].default_value), "1.0");
  EXPECT_EQ(options.fields[1].description, "Scale factor.");
  EXPECT_EQ(options.fields[2].type->kind, Kind::Optional);
  EXPECT_EQ(options.fields[3].type->kind, Kind::Enum);
  ASSERT_EQ(options.fields[3].type->variants.size(), 3u);
  EXPECT_EQ(options.fields[3].type->variants[1].name, "Run");
  EXPECT_EQ(options.fields[3].type->variants[1].description, "Running.");

  EXPECT_EQ(Codec<std::vector<std::uint8_t>>::descriptor().schema_name, "Array_of_uint8");
  EXPECT_EQ(Codec<std::vector<std::uint8_t>>::descriptor().id, 17);
  EXPECT_EQ(Codec<bool>::descriptor().schema_name, "Boolean");
  EXPECT_EQ(Codec<std::int64_t>::descriptor().schema_name, "int64");
  EXPECT_EQ(Codec<double>::descriptor().schema_name, "double");
}

TEST(EnumPostcard, IndexInDeclarationOrder) {
  EXPECT_EQ(postcard(Mode::Stop), Bytes{0x02});
  auto bad = deserialize_postcard<Mode>(Bytes{0x03});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, PostcardErrorKind::DeserializeBadEnum);
  const Options o{"n", 1.0f, std::nullopt, Mode::Run, {-1, 0, 1}, 300};
  EXPECT_EQ(postcard(o), (Bytes{0x01, 'n', 0x00, 0x00, 0x80, 0x3F, 0x00, 0x01, 0x01, 0x00, 0x02, 0x01, 0xAC, 0x02}));
}

TEST(CustomWireLayout, TheDeclarationsHookReplacesThePostcardForm) {
  const testing::FixedWord w{300};
  EXPECT_EQ(postcard(w), (Bytes{0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(postcard(std::vector<testing::FixedWord>{w}), (Bytes{0x01, 0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(deserialize_postcard<testing::FixedWord>(Bytes{0x2C, 0x01, 0x00, 0x00}), w);
  EXPECT_EQ(serialize_json(w), "{\"value\":300}");  // the JSON form still follows the fields
}

}  // namespace
}  // namespace schemas_test
}  // namespace zarn::core::schemas
