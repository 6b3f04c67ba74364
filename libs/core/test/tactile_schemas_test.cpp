// The tactile types: wire layouts and the JSON rules their fields bring.
#include <gtest/gtest.h>

#include "schema_test_support.hpp"
#include "zarn/core/schemas/tactile.hpp"

namespace zarn::core::schemas {
namespace tactile_schemas_test {  // its own names in the unity unit it shares
namespace {

using namespace test_support;

// The wire bytes carry no type id: three types give the same bytes, so a reader has to know from
// elsewhere which one it holds.
TEST(TactileSchemas, SameShapeTypesEncodeAlikeAndKeepTheirOwnIds) {
  const FrameHeader h{7, 1000, "h"};
  const std::vector<float> data{1.0f, -2.5f};
  // Sequence 7, then 1000 as a varint (1000 = 7 * 128 + 104, so 0xE8 0x07), the counted text "h",
  // a count of 2, and each float as four little-endian bytes: 1.0f is 0x3F800000 and -2.5f is
  // 0xC0200000.
  const Bytes golden = {0x07, 0xE8, 0x07, 0x01, 'h', 0x02, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0};
  EXPECT_EQ(postcard(TactileFrame{h, data}), golden);
  EXPECT_EQ(postcard(TactileResidual{h, data}), golden);
  EXPECT_EQ(postcard(TactileBinary{h, data}), golden);
  EXPECT_EQ(deserialize_postcard<TactileResidual>(golden), (TactileResidual{h, data}));
  EXPECT_EQ(*schema_id_of<TactileFrame>(), 0x0100);
  EXPECT_EQ(*schema_id_of<TactileBinary>(), 0x8101);
  EXPECT_EQ(*schema_id_of<TactileResidual>(), 0x8102);
  EXPECT_EQ(qualified_name<TactileResidual>(), "zarn_core::schemas::generated::tactile_residual::TactileResidual");
}

TEST(TactileSchemas, GoldenWireBytes) {
  // Raw readings are u16 varints: 1000 takes two bytes, 100 one.
  EXPECT_EQ(postcard(TactileRawFrame{{}, {1000, 100}}), (Bytes{0x00, 0x00, 0x00, 0x02, 0xE8, 0x07, 0x64}));
  // Six empty zones: the header, then six zero counts.
  EXPECT_EQ(postcard(TactileZones{{1, 2, ""}, {}, {}, {}, {}, {}, {}}),
            (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // The zones keep their order: a value in `pinky` is the last list.
  EXPECT_EQ(postcard(TactileZones{{}, {}, {}, {}, {}, {}, {0.5f}}),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3F}));
  // A u8 is one raw byte, not a varint: 255 stays 0xFF, where a varint would need two bytes.
  EXPECT_EQ(postcard(ZoneMap{{0, 5, 255}}), (Bytes{0x03, 0x00, 0x05, 0xFF}));
  EXPECT_EQ(postcard(TactileGloveStatus{2, 127}), (Bytes{0x02, 0x7F}));
  // 300 = 2 * 128 + 44, so its varint is 0xAC 0x02.
  EXPECT_EQ(postcard(TactileGloveFrame{1, 300, 5, {0.5f}}),
            (Bytes{0x01, 0xAC, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x3F}));
  // 2^32 has 28 zero bits below 16 * 2^28, hence four 0x80 bytes and then 0x10. The closing 128
  // takes two bytes, which shows that the last field is a varint as well.
  EXPECT_EQ(postcard(TactileGloveDiagnostics{1, std::uint64_t{1} << 32, 0, 0, 128}),
            (Bytes{0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00, 0x80, 0x01}));
  // The versions are four raw bytes each, with no count.
  EXPECT_EQ(postcard(TactileGloveDeviceInfo{"AB", {1, 2, 3, 4}, {5, 6, 7, 8}}),
            (Bytes{0x02, 'A', 'B', 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TactileSchemas, PointCloudWithoutPointsAndWithTheTactileLayout) {
  // The first three zeros are the header and the fourth is the cloud's own empty frame_id; the
  // stride 16 follows, then two zero counts.
  const PointCloud empty{{}, "", 16, {}, {}};
  EXPECT_EQ(postcard(empty), (Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}));
  EXPECT_EQ(deserialize_postcard<PointCloud>(postcard(empty)), empty);

  // The header and the cloud each have a frame_id, so different texts ("palm", "hand") expose a
  // mix-up. Two data bytes under a stride of 16 still make the round trip: the codec does not
  // check the data's length against the stride.
  const PointCloud cloud{{3, 4, "palm"}, "hand", 16, {{"x", 0, 7}, {"pressure", 12, 7}}, {1, 2}};
  EXPECT_EQ(serialize_json(cloud),
            "{\"header\":{\"seq\":3,\"timestamp_us\":4,\"frame_id\":\"palm\"},\"frame_id\":\"hand\",\"point_stride\":16,"
            "\"fields\":[{\"name\":\"x\",\"offset\":0,\"type\":7},{\"name\":\"pressure\",\"offset\":12,\"type\":7}],"
            "\"data\":[1,2]}");
  EXPECT_EQ(from_json_text<PointCloud>(serialize_json(cloud)), cloud);
}

TEST(TactileSchemas, FixedVersionArraysTakeExactlyFourBytesInJson) {
  // This prefix is 51 characters long, so the array appended to it opens at column 52; the columns
  // expected below depend on that.
  const std::string head = "{\"serial\":\"A\",\"hw_revision\":[1,2,3,4],\"fw_version\":";
  EXPECT_EQ(from_json_text<TactileGloveDeviceInfo>(head + "[9,8,7,6]}"),
            (TactileGloveDeviceInfo{"A", {1, 2, 3, 4}, {9, 8, 7, 6}}));
  // Column 58 is the closing bracket, where the text reader learns that the fourth number is
  // missing.
  EXPECT_EQ(text_error<TactileGloveDeviceInfo>(head + "[9,8,7]}"),
            "invalid length 3, expected an array of length 4 at line 1 column 58");
  // The text reader stops after four elements and complains at the fifth, the 5 in column 61,
  // without knowing the array's full length. The value reader below has the whole array and can
  // name length 5.
  EXPECT_EQ(text_error<TactileGloveDeviceInfo>(head + "[9,8,7,6,5]}"), "trailing characters at line 1 column 61");
  EXPECT_EQ(value_error<TactileGloveDeviceInfo>(head + "[9,8,7]}"), "invalid length 3, expected an array of length 4");
  EXPECT_EQ(value_error<TactileGloveDeviceInfo>(head + "[9,8,7,6,5]}"),
            "invalid length 5, expected fewer elements in array");
  // A version byte past 255 is no byte.
  EXPECT_EQ(value_error<TactileGloveDeviceInfo>(head + "[9,8,7,256]}"),
            "invalid value: number `256` at `fw_version[3]`, expected u8 (an integer from 0 to 255)");
}

}  // namespace
}  // namespace tactile_schemas_test
}  // namespace zarn::core::schemas
