// The EMF, IMU and magnetometer types: fixed sizes on the wire, fixed-array lengths in JSON, and
// EmfPose in both of its places.
#include <gtest/gtest.h>

#include <string>

#include "schema_test_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::core::schemas {
namespace emf_imu_schemas_test {  // its own names in the unity unit it shares
namespace {

using namespace test_support;

// Floats are four raw little-endian bytes and the arrays have no count, so the size does not
// depend on the values: 1 + 15 * 4 = 61.
TEST(EmfImuSchemas, CalibrationRecordsHaveFixedSizes) {
  // u8 + 3 + 3 + 9 floats, whatever the values.
  EmfChannelCalibration channel{255, {1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10, 11, 12, 13, 14, 15}};
  const Bytes wire = postcard(channel);
  ASSERT_EQ(wire.size(), 61u);
  EXPECT_EQ(postcard(EmfChannelCalibration{}).size(), 61u);
  EXPECT_EQ(wire[0], 0xFF);
  EXPECT_EQ(Bytes(wire.begin() + 1, wire.begin() + 5), (Bytes{0x00, 0x00, 0x80, 0x3F}));   // rx_coef[0] = 1
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), (Bytes{0x00, 0x00, 0x70, 0x41}));           // fixed_phase[8] = 15
  // The list of channels does carry a count, one byte here, ahead of two records of 61 bytes.
  EXPECT_EQ(postcard(EmfCalibrationData{{channel, {}}}).size(), 1u + 2 * 61);

  // 33 floats.
  EXPECT_EQ(postcard(EmfSpatialRuntime{}).size(), 132u);
  // 300 is a two-byte varint, so the record's 132 bytes of floats start at offset 4, after the
  // count and the rx_id.
  const EmfSpatialCalibrationData spatial{300, {{3, {}}}};
  const Bytes s = postcard(spatial);
  ASSERT_EQ(s.size(), 2u + 1 + 1 + 132);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 4), (Bytes{0xAC, 0x02, 0x01, 0x03}));  // model id varint, count, rx_id
  EXPECT_EQ(deserialize_postcard<EmfSpatialCalibrationData>(s), spatial);

  // 200 is a raw byte; as a varint it would take two.
  EXPECT_EQ(postcard(EmfFrequencyPoints{1, 2, 200}), (Bytes{0x01, 0x02, 0xC8}));
}

TEST(EmfImuSchemas, ImuCovariancesAreNineFloatsWithoutCount) {
  ImuData imu{};
  // Marking the first value of the first covariance and the last value of the last one pins where
  // the arrays begin and end in the message.
  imu.orientation_covariance[0] = 1.0;
  imu.linear_acceleration_covariance[8] = -2.0;
  const Bytes wire = postcard(imu);
  // header 3 + quaternion 32 + (72 + vector 24) * 2 + 72.
  ASSERT_EQ(wire.size(), 299u);
  // Offset 35 follows the 3 header bytes and the 32 of the quaternion. 1.0 as a little-endian
  // double ends in 0xF0 0x3F.
  EXPECT_EQ(Bytes(wire.begin() + 35, wire.begin() + 43), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(Bytes(wire.end() - 8, wire.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0}));
  EXPECT_EQ(deserialize_postcard<ImuData>(wire), imu);
}

TEST(EmfImuSchemas, ImuCovarianceOfEightOrTenValuesFailsJson) {
  const std::string nine = json_array("0.0", 9);
  const std::string text = serialize_json(ImuData{});
  // The replacement below needs this match: std::string::replace throws when given npos as its
  // position.
  ASSERT_NE(text.find(nine), std::string::npos);
  // Works on a copy, and find returns the first match, so the other two covariances keep their
  // nine values.
  const auto with_first_covariance = [&](std::size_t n) {
    std::string t = text;
    return t.replace(t.find(nine), nine.size(), json_array("0.5", n));
  };
  EXPECT_EQ(text_error<ImuData>(with_first_covariance(9)), "(ok)");
  // With eight values the text reader fails at the closing bracket, column 157. With ten it stops
  // at the first character of the tenth value, five columns later.
  EXPECT_EQ(text_error<ImuData>(with_first_covariance(8)),
            "invalid length 8, expected an array of length 9 at line 1 column 157");
  EXPECT_EQ(text_error<ImuData>(with_first_covariance(10)), "trailing characters at line 1 column 162");
  // The value reader works on a parsed array, so it knows the full length and reports 10, but has
  // no position to give.
  EXPECT_EQ(value_error<ImuData>(with_first_covariance(8)), "invalid length 8, expected an array of length 9");
  EXPECT_EQ(value_error<ImuData>(with_first_covariance(10)), "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(value_error<ImuData>(with_first_covariance(0)), "invalid length 0, expected an array of length 9");
}

// A pose is seven floats and a confidence, 32 bytes. The array adds three header bytes and a
// count, so its first pose starts at offset 4 with the same bytes as a lone one.
TEST(EmfImuSchemas, EmfPoseStandsAloneAndInsideTheArrayWithoutAHeader) {
  const EmfPose pose{{{1, 2, 3}, {0, 0, 0, 1}}, 0.5f};
  const Bytes alone = postcard(pose);
  ASSERT_EQ(alone.size(), 32u);
  const Bytes array = postcard(EmfPoseArray{{1, 2, ""}, {pose, pose}});
  ASSERT_EQ(array.size(), 3u + 1 + 2 * 32);
  EXPECT_EQ(Bytes(array.begin() + 4, array.begin() + 36), alone);
  EXPECT_EQ(Bytes(array.end() - 32, array.end()), alone);

  EXPECT_EQ(decode_typed_payload<EmfPose>(alone, PayloadEncoding::Postcard), pose);
  auto decoded = decode_typed_payload<EmfPoseArray>(array, PayloadEncoding::Postcard);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->poses, (std::vector<EmfPose>{pose, pose}));
  EXPECT_EQ(serialize_json(pose),
            "{\"pose\":{\"position\":[1.0,2.0,3.0],\"orientation\":{\"x\":0.0,\"y\":0.0,\"z\":0.0,\"w\":1.0}},"
            "\"confidence\":0.5}");
}

// Three header bytes, one vector of 12 bytes and the zero count of the empty list make 16.
TEST(EmfImuSchemas, MagnetometerFrameWithoutFingertips) {
  const GloveMagnetometerData frame{{}, {{1, 0, 0}}, {}};
  const Bytes wire = postcard(frame);
  EXPECT_EQ(wire, (Bytes{0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}));
  EXPECT_EQ(deserialize_postcard<GloveMagnetometerData>(wire), frame);
  EXPECT_EQ(from_json_text<GloveMagnetometerData>(serialize_json(frame)), frame);
  // The error names x and not a wrong type, so a vector may also be given as an object with named
  // fields.
  EXPECT_EQ(value_error<GloveMagnetometerData>(
                "{\"header\":{\"seq\":0,\"timestamp_us\":0,\"frame_id\":\"\"},\"hand_back\":{\"magnetic_field\":{}},"
                "\"fingertip\":[]}"),
            "missing field `x`");
}

}  // namespace
}  // namespace emf_imu_schemas_test
}  // namespace zarn::core::schemas
