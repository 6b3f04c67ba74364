// The hand pose types: the five-angle fingers, transforms and the skeleton.
#include <gtest/gtest.h>

#include <string>

#include "schema_test_support.hpp"
#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::core::schemas {
namespace hand_pose_schemas_test {  // its own names in the unity unit it shares
namespace {

using namespace test_support;

// Five angles and a confidence are six doubles of eight bytes each, 48 in all, with no count in
// front because the number of angles is fixed.
TEST(HandPoseSchemas, FingersAreFiveAnglesWithoutCount) {
  const FingerJointAngles finger{{1, 2, 3, 4, 5}, 0.5};
  const Bytes plain = postcard(finger);
  ASSERT_EQ(plain.size(), 48u);
  const Bytes fused = postcard(FusedFingerJointAngles{{1, 2, 3, 4, 5}, 0.5, 9});
  ASSERT_EQ(fused.size(), 49u);
  // The fused form is the plain one followed by the state byte.
  EXPECT_EQ(Bytes(fused.begin(), fused.end() - 1), plain);
  EXPECT_EQ(fused.back(), 9);
  // The first angle, 1.0, stands at offset 0 as a little-endian double; a count byte would have
  // shifted it.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));

  const HandJointAngles hand{{1, 2, ""}, {finger, finger}};
  // The fingers are a list and do carry a count: 3 header bytes + 1 + 96 = 100.
  EXPECT_EQ(postcard(hand).size(), 3u + 1 + 2 * 48);
  EXPECT_EQ(deserialize_postcard<HandJointAngles>(postcard(hand)), hand);
  EXPECT_EQ(postcard(FusedHandJointAngles{{}, {{}}}).size(), 3u + 1 + 49);
}

TEST(HandPoseSchemas, FourOrSixAnglesFailJson) {
  for (std::size_t n : {4u, 6u}) {
    const std::string angles = json_array("0.25", n);
    SCOPED_TRACE(angles);
    const std::string finger = "{\"angles\":" + angles + ",\"confidence\":1}";
    const std::string fused = "{\"angles\":" + angles + ",\"confidence\":1,\"state\":0}";
    // The value reader words the two cases differently: too few values name the expected length,
    // too many name the length found.
    const std::string length = n == 4 ? "invalid length 4, expected an array of length 5"
                                      : "invalid length 6, expected fewer elements in array";
    EXPECT_EQ(value_error<FingerJointAngles>(finger), length);
    EXPECT_EQ(value_error<FusedFingerJointAngles>(fused), length);
    // The text before the values is 11 characters long. Four values and three commas end at column
    // 30, so the closing bracket is at 31; with six, the sixth value starts at 37.
    EXPECT_EQ(text_error<FingerJointAngles>(finger),
              n == 4 ? "invalid length 4, expected an array of length 5 at line 1 column 31"
                     : "trailing characters at line 1 column 37");
  }
  // Whole numbers are accepted for the float fields.
  EXPECT_EQ(from_json_text<FingerJointAngles>("{\"angles\":[1,2,3,4,5],\"confidence\":1}"),
            (FingerJointAngles{{1, 2, 3, 4, 5}, 1}));
  // A missing field is noticed when its object closes: column 99 is the finger's closing brace.
  EXPECT_EQ(text_error<FusedHandJointAngles>(
                "{\"header\":{\"seq\":0,\"timestamp_us\":0,\"frame_id\":\"\"},\"fingers\":[{\"angles\":[1,2,3,4,5],"
                "\"confidence\":1}]}"),
            "missing field `state` at line 1 column 99");
}

TEST(HandPoseSchemas, TransformsAndSkeleton) {
  EXPECT_EQ(postcard(FrameTransforms{}), Bytes{0x00});
  const FrameTransform t{1, "a", "b", {0, 0, 0}, {0, 0, 0, 1}};
  const Bytes wire = postcard(t);
  // The timestamp takes 1 byte, the two names 2 each and the seven floats 28, which makes 33.
  ASSERT_EQ(wire.size(), 33u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x01, 0x01, 'a', 0x01, 'b'}));
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(serialize_json(FrameTransforms{{t}}),
            "{\"transforms\":[{\"timestamp_us\":1,\"parent_frame_id\":\"a\",\"child_frame_id\":\"b\","
            "\"translation\":[0.0,0.0,0.0],\"rotation\":{\"x\":0.0,\"y\":0.0,\"z\":0.0,\"w\":1.0}}]}");

  // A joint with an empty name; its pose starts from the identity.
  const SkeletonJoint joint{"", {}, 0.75f};
  // The empty name is one zero byte, and position, x, y and z take 24 more, so w is at offset 25.
  // It is 1 although the pose was left at its default.
  const Bytes j = postcard(joint);
  ASSERT_EQ(j.size(), 1u + 28 + 4);
  EXPECT_EQ(j[0], 0x00);
  EXPECT_EQ(Bytes(j.begin() + 25, j.begin() + 29), (Bytes{0x00, 0x00, 0x80, 0x3F}));  // w = 1
  EXPECT_EQ(deserialize_postcard<HandSkeleton>(postcard(HandSkeleton{{}, {joint}})), (HandSkeleton{{}, {joint}}));
  // 3 header bytes, the count, a pose of 28 and a confidence of 4.
  EXPECT_EQ(postcard(FingertipPoses{{}, {{{}, 1.0f}}}).size(), 3u + 1 + 28 + 4);
}

}  // namespace
}  // namespace hand_pose_schemas_test
}  // namespace zarn::core::schemas
