// Fingertip format texts into decoders, each broken rule with its message, and payloads into readings.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <zarn/nlohmann_json.hpp>

#include "viz/tactile/fingertip_decoder.hpp"

namespace zarn::cli::viz {
namespace {

using Json = nlohmann::ordered_json;
using core::schemas::FingertipSensorData;
using core::schemas::FingertipSensorInfo;

// Builds fx, fy and fz at offsets 0, 4 and 8, twelve bytes in all. The unit key is left out unless
// one is given, and then the format's own unit applies.
Json fields(std::optional<std::string> unit = std::nullopt) {
  Json out = Json::array();
  for (int k = 0; k < 3; ++k) {
    Json f = {{"name", std::string("f") + "xyz"[k]}, {"type", "f32"}, {"offset", 4 * k}};
    if (unit) f["unit"] = *unit;
    out.push_back(f);
  }
  return out;
}

// Three f32 points of stride 12, an aggregate of 12 in N, the format's unit N, the placement complete.
Json base_format() {
  // Every rule holds here, so a case that changes one thing fails for that reason alone. In the
  // JSON library a braced list of pairs that each start with a text becomes an object; the other
  // lists, such as the positions, become arrays.
  return {{"v", 1},
          {"encoding", "point_array"},
          {"point_count", 3},
          {"point_stride", 12},
          {"point_fields", fields()},
          {"aggregate_stride", 12},
          {"aggregate_fields", fields("N")},
          {"unit", "N"},
          {"positions", {{0, 0, 0.01}, {0.001, 0, 0.01}, {0.002, 0, 0.01}}},
          {"point_rpy", {{0, 0, 0}, {0, 0.1, 0}, {0, 0.2, 0}}},
          {"base_xyz", {0, 0.001, 0.012}},
          {"base_rpy", {0, 0, 0.5}}};
}

// The digest 0xFF is what the payload test puts into its frames. The default frame id belongs to
// finger 1, the index finger that the callers pass to the builder.
FingertipSensorInfo info(const std::string& format, std::string frame_id = "index_tip_sensor_frame") {
  FingertipSensorInfo i;
  i.header.frame_id = std::move(frame_id);
  i.digest = 0xFF;
  i.format = format;
  return i;
}

TEST(VizFingertipDecoder, EachFormatRuleGivesItsMessage) {
  struct Case {
    const char* name;
    // Edits a fresh copy of the base format in place, so no case sees the change made by another.
    std::function<void(Json&)> change;
    std::string error;  // empty: builds
    std::string frame_id = "index_tip_sensor_frame";
  };
  // A field may end exactly at the stride: a u16 at offset 10 ends at byte 12 and fits, while at
  // 11 it ends at 13 and is refused. A field without a unit takes the format's, so removing the
  // aggregate's "N" changes nothing, while a format unit of mN reaches the point fields.
  const Case cases[] = {
      {"the base format", [](Json&) {}, ""},
      {"u16 fx at offset 11 of 12", [](Json& f) { f["point_fields"][0] = {{"name", "fx"}, {"type", "u16"}, {"offset", 11}}; },
       "field fx exceeds record stride 12"},
      {"u16 fx at offset 10 of 12", [](Json& f) { f["point_fields"][0] = {{"name", "fx"}, {"type", "u16"}, {"offset", 10}}; }, ""},
      {"aggregate normalized", [](Json& f) { f["aggregate_fields"] = fields("normalized"); }, "aggregate force fields must use N"},
      {"aggregate without unit, the format's N", [](Json& f) { f["aggregate_fields"] = fields(); }, ""},
      {"temperature C", [](Json& f) { f["aggregate_fields"].push_back({{"name", "temperature"}, {"type", "i16"}, {"offset", 0}, {"unit", "C"}}); }, ""},
      {"temperature K", [](Json& f) { f["aggregate_fields"].push_back({{"name", "temperature"}, {"type", "i16"}, {"offset", 0}, {"unit", "K"}}); },
       "unsupported temperature unit K"},
      {"no point_rpy and base_rpy", [](Json& f) { f.erase("point_rpy"); f.erase("base_rpy"); },
       "fingertip placement is unavailable; update the hand firmware (missing point_rpy, base_rpy)"},
      {"wrong frame id", [](Json&) {}, "index fingertip metadata uses unexpected frame_id thumb_tip_sensor_frame",
       "thumb_tip_sensor_frame"},
      {"duplicate field", [](Json& f) { f["point_fields"].push_back(f["point_fields"][1]); }, "duplicate fingertip field fy"},
      {"mixed point units", [](Json& f) { f["point_fields"][2]["unit"] = "normalized"; }, "point force fields declare mixed units"},
      {"point unit mN", [](Json& f) { f["unit"] = "mN"; f["aggregate_fields"] = fields("N"); }, "unsupported point force unit mN"},
      {"no fz", [](Json& f) { f["point_fields"].erase(2); }, "invalid point force field count"},
      {"aggregate without fx", [](Json& f) { f["aggregate_fields"].erase(0); }, "invalid aggregate force field count"},
      {"version 2", [](Json& f) { f["v"] = 2; }, "unsupported fingertip format version 2"},
      {"another encoding", [](Json& f) { f["encoding"] = "grid"; }, "unsupported fingertip encoding grid"},
      {"no points", [](Json& f) { f["point_count"] = 0; }, "fingertip point_count must be positive"},
      {"zero stride", [](Json& f) { f["point_stride"] = 0; }, "fingertip point_stride must be positive"},
      {"zero aggregate", [](Json& f) { f["aggregate_stride"] = 0; }, "fingertip aggregate_stride must be positive"},
      {"f64", [](Json& f) { f["point_fields"][0]["type"] = "f64"; }, "unsupported fingertip scalar type f64"},
      {"point bytes past 64 bits", [](Json& f) { f["point_count"] = std::numeric_limits<std::uint64_t>::max() / 2; },
       "fingertip point byte length overflow"},
      {"payload bytes past 64 bits", [](Json& f) {
         // One point keeps the product within 64 bits: 1 x (max - 4). Adding the 12 aggregate
         // bytes then overflows, so the sum is tested apart from the multiplication in the case
         // before.
         f["point_count"] = 1;
         f["point_stride"] = std::numeric_limits<std::uint64_t>::max() - 4;
       }, "fingertip payload byte length overflow"},
      {"two positions for three points", [](Json& f) { f["positions"].erase(2); }, "fingertip positions has 2 rows but point_count is 3"},
      {"two rpy rows", [](Json& f) { f["point_rpy"].erase(2); }, "fingertip point_rpy has 2 rows but point_count is 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json f = base_format();
    c.change(f);
    // The finger index is fixed at 1, so the thumb's frame id in one case contradicts the finger
    // asked for.
    const auto d = build_fingertip_decoder(info(f.dump(), c.frame_id), 1);
    if (c.error.empty()) {
      EXPECT_TRUE(d.has_value()) << d.error().alternate();
    } else {
      ASSERT_FALSE(d.has_value());
      // message() is compared for the exact text, and alternate() adds the causes beneath it when
      // a check fails.
      EXPECT_EQ(d.error().message(), c.error) << d.error().alternate();
    }
  }
  // Outside input that is no format at all: the reader's own message under the context.
  const auto bad = build_fingertip_decoder(info(R"({"v":1,"point_count":-3})"), 1);
  ASSERT_FALSE(bad.has_value());
  // The first link of the chain is the outer context. The cause that names -3 lies beneath it and
  // is looked for in the full text.
  EXPECT_EQ(bad.error().chain().at(0), "invalid fingertip format JSON");
  EXPECT_NE(bad.error().alternate().find("-3"), std::string::npos) << bad.error().alternate();
}

// Copies the bytes of each float in the host's order, which fits the decoder's little-endian reads
// on a little-endian machine.
std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  std::size_t at = 0;
  for (float v : values) std::memcpy(out.data() + 4 * at++, &v, 4);
  return out;
}

TEST(VizFingertipDecoder, DecodesAPayload) {
  Json f = base_format();
  // The three aggregate floats fill bytes 0 to 11, so the i16 temperature at offset 12 needs a
  // stride of 14.
  f["aggregate_stride"] = 14;
  f["aggregate_fields"].push_back({{"name", "temperature"}, {"type", "i16"}, {"offset", 12}, {"scale", 0.01}, {"unit", "degC"}});
  const auto d = build_fingertip_decoder(info(f.dump()), 1);
  ASSERT_TRUE(d.has_value()) << d.error().alternate();
  // Three points of 12 bytes and one aggregate of 14 make 50 bytes, the length a frame has to
  // match exactly.
  EXPECT_EQ(d->payload_length, 3u * 12u + 14u);
  EXPECT_EQ(d->point_unit, ForceUnit::Newton);
  ASSERT_EQ(d->points.size(), 3u);
  EXPECT_TRUE(d->points[1].position.isApprox(Eigen::Vector3f(0.001f, 0, 0.01f)));
  EXPECT_TRUE(d->points[2].orientation.isApprox(rpy_to_quaternion(0, 0.2f, 0)));
  // Moving the origin gives base_xyz back whatever the rotation, so this checks the translation
  // part of the transform.
  EXPECT_TRUE((d->base * Eigen::Vector4f(0, 0, 0, 1)).isApprox(Eigen::Vector4f(0, 0.001f, 0.012f, 1)));

  FingertipSensorData frame;
  frame.header.seq = 7;
  frame.header.timestamp_us = 123;
  frame.info_digest = 0xFF;
  // The first nine floats are the three points and the last three the aggregate, 48 bytes before
  // the temperature.
  frame.data = floats({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // The low byte comes first: 0x0C2A is 3114, which the scale turns into 31.14.
  frame.data.insert(frame.data.end(), {0x2A, 0x0C});  // 3114 x 0.01
  const auto r = decode_fingertip_frame(*d, frame);
  ASSERT_TRUE(r.has_value()) << r.error().alternate();
  EXPECT_EQ(r->point_forces, (std::vector<std::array<float, 3>>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
  EXPECT_EQ(r->aggregate_force, (std::array<float, 3>{10, 11, 12}));
  EXPECT_FLOAT_EQ(*r->temperature, 31.14f);
  EXPECT_EQ(r->seq, 7u);
  EXPECT_EQ(r->timestamp_us, 123u);

  frame.data.pop_back();
  EXPECT_EQ(decode_fingertip_frame(*d, frame).error().message(), "fingertip payload length 49 does not match metadata length 50");
  // The frame is still one byte short, yet the error is now about the digest. The digest is
  // therefore compared before the length, as a length means little against replaced metadata.
  frame.info_digest = 0x1A2B;
  EXPECT_EQ(decode_fingertip_frame(*d, frame).error().message(),
            "fingertip metadata digest changed: frame=0x00001A2B, decoder=0x000000FF");
}

// Sets just what a field read depends on: type, offset and scale. The rest keeps its defaults.
FieldDescriptor field(ScalarType type, std::uint64_t offset, float scale) {
  FieldDescriptor f;
  f.type = type;
  f.offset = offset;
  f.scale = scale;
  return f;
}

TEST(VizFingertipDecoder, FieldReads) {
  const std::vector<std::uint8_t> ff = {0xFF, 0xFF, 0xFF, 0xFF};
  const auto big = floats({std::numeric_limits<float>::max()});
  struct Case {
    FieldDescriptor field;
    std::vector<std::uint8_t> payload;
    std::uint64_t base;
    // A float is the expected value and a string the expected error, so one table holds both kinds
    // of case.
    std::variant<float, std::string> want;
  };
  // All bits set tell signed from unsigned: as I8 the byte is -1 and gives -0.5, as U8 it is 255
  // and gives 127.5. A U16 at offset 3 would need a fifth byte. With base max - 1, offset 2
  // already overflows the start, while offset 1 gives a start of exactly max and overflows only
  // when the width is added.
  const Case cases[] = {
      {field(ScalarType::I8, 0, 0.5f), ff, 0, -0.5f},
      {field(ScalarType::U8, 0, 0.5f), ff, 0, 127.5f},
      {field(ScalarType::I16, 2, 1.0f), ff, 0, -1.0f},
      {field(ScalarType::U32, 0, 1.0f), ff, 0, 4294967295.0f},
      {field(ScalarType::F32, 0, 10.0f), big, 0, std::string("fingertip field decoded to a non-finite value")},
      {field(ScalarType::U16, 3, 1.0f), ff, 0, std::string("fingertip field lies outside payload")},
      {field(ScalarType::U8, 2, 1.0f), ff, std::numeric_limits<std::uint64_t>::max() - 1, std::string("fingertip field offset overflow")},
      {field(ScalarType::U16, 1, 1.0f), ff, std::numeric_limits<std::uint64_t>::max() - 1, std::string("fingertip field end overflow")},
  };
  for (const Case& c : cases) {
    const auto got = read_fingertip_field(c.field, c.payload, c.base);
    if (const float* want = std::get_if<float>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << got.error().alternate();
      // Exact equality holds even for the U32 case, because the expected literal is rounded to a
      // float in the same way.
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
  // Digests are written with eight upper-case hex digits and leading zeros, so two of them line up
  // in an error message.
  EXPECT_EQ(digest_text(0x1A2B), "0x00001A2B");
  EXPECT_EQ(digest_text(0xFF), "0x000000FF");
}

}  // namespace
}  // namespace zarn::cli::viz
