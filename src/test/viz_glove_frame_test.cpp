// The glove frames' checks for the viewer: transforms, skeleton and matrix sizes, the point cloud read in place,
// the receive-error rule, and the slots that keep the newest item per stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "viz/glove/frame.hpp"

namespace zarn::cli::viz {
namespace {

using namespace core::schemas;
constexpr float kFrameNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The default quaternion is the identity in x, y, z, w order, so a case that overrides nothing but
// the names has a valid pose.
FrameTransform tf(std::string parent, std::string child, Quaternion_for_float q = {0, 0, 0, 1},
                  std::array<float, 3> t = {0.1f, 0.2f, 0.3f}) {
  // The struct takes translation before rotation, the reverse of this helper's parameters. The
  // stamp is fixed at 7 so that the accepted cases can check that it is carried over.
  return {7, std::move(parent), std::move(child), t, q};
}

// The rejected frame's whole message, or "" when the item is not a rejected frame.
std::string rejected(const GloveFrameItem& item) {
  // get_if gives null for another alternative, so an accepted item, and also a GloveStreamFailure,
  // yields "" and shows up as a plain string mismatch instead of an exception.
  const auto* r = std::get_if<GloveRejectedFrame>(&item);
  return r ? r->error.alternate() : "";
}

TEST(VizGloveFrame, TransformChecks) {
  struct Case {
    std::vector<FrameTransform> list;
    std::string error;  // empty: accepted
  };
  // The number in a message is the position in the list: the second entry of the second case is at
  // fault, hence "transform 1". The zero-length limit applies to the squared length: 2^-23 is
  // about 1.19e-7, so a length of 3e-4 falls below it and 4e-4 above.
  const std::vector<Case> cases = {
      {{}, "invalid frame transforms: expected at least one transform"},
      {{tf("world", "waist"), tf("", "l_wrist")}, "invalid frame transform 1: parent frame id is empty"},
      {{tf("waist", "")}, "invalid frame transform 0: child frame id is empty"},
      {{tf("wrist", "wrist")}, "invalid frame transform 0: parent and child refer to the same frame 'wrist'"},
      {{tf("a", "b", {0, 0, 0, 1}, {0, kFrameNaN, 0})}, "invalid frame transform 0: non-finite translation"},
      {{tf("a", "b", {0, kInf, 0, 1})}, "invalid frame transform 0: non-finite rotation"},
      {{tf("a", "b", {0, 0, 0, 0})}, "invalid frame transform 0: zero-length rotation"},
      {{tf("a", "b", {0, 0, 0, 3e-4f})}, "invalid frame transform 0: zero-length rotation"},  // 9e-8 <= 2^-23
      {{tf("a", "b", {0, 0, 0, 2})}, ""},
      {{tf("a", "b", {0, 0, 0, 4e-4f})}, ""},  // 1.6e-7 > 2^-23
  };
  for (const auto& c : cases) {
    auto r = check_frame_transforms(c.list);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so the dereferences of r below run only when it holds a
      // value.
      ASSERT_TRUE(r.has_value()) << r.error().alternate();
      ASSERT_EQ(r->size(), c.list.size());
      // Exact comparison is meant. The case with w = 2 would come back as w = 1 if the check
      // normalised its result.
      EXPECT_EQ((*r)[0].rotation, (std::array<float, 4>{c.list[0].rotation.x, c.list[0].rotation.y, c.list[0].rotation.z,
                                                        c.list[0].rotation.w}))
          << "kept as sent, not normalised";
      EXPECT_EQ((*r)[0].translation, c.list[0].translation);
      EXPECT_EQ((*r)[0].timestamp_us, 7u);
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().alternate(), c.error);
    }
  }
  // Through the conversions, under the frame context; the two transform streams give their own kinds.
  EXPECT_EQ(rejected(convert_transforms(GLOVE_TRANSFORMS, "ZG1J0001", FrameTransforms{})),
            "invalid hand transforms frame from ZG1J0001: invalid frame transforms: expected at least one transform");
  // Two contexts are nested here: the conversion puts the stream and device label in front of the
  // text that check_frame_transforms gives.
  EXPECT_EQ(rejected(convert_static_transforms(GLOVE_STATIC_TRANSFORMS, "ZG1J0001", FrameTransforms{{tf("wrist", "wrist")}})),
            "invalid static hand transforms frame from ZG1J0001: invalid frame transform 0: parent and child refer to the "
            "same frame 'wrist'");
  // Both conversions take the same payload type, so the kind of item follows from the function
  // called and not from the data.
  EXPECT_TRUE(std::holds_alternative<GloveTransforms>(convert_transforms(1, "S", FrameTransforms{{tf("a", "b")}})));
  EXPECT_TRUE(std::holds_alternative<GloveStaticTransforms>(convert_static_transforms(0, "S", FrameTransforms{{tf("a", "b")}})));
}

TEST(VizGloveFrame, SkeletonMatrixAndEmfShapes) {
  // Default-built joints are enough: the same skeleton is accepted below once there are 21 of
  // them, so the count is the sole reason for this rejection.
  HandSkeleton skeleton{{3, 40, "l_wrist"}, std::vector<SkeletonJoint>(20)};
  EXPECT_EQ(rejected(convert_hand_skeleton(GLOVE_SKELETON, "SN", skeleton)),
            "invalid hand skeleton frame from SN: invalid hand skeleton: expected 21 joints, got 20");
  skeleton.joints.resize(21);
  const auto good = convert_hand_skeleton(GLOVE_SKELETON, "SN", skeleton);
  ASSERT_TRUE(std::holds_alternative<GloveSkeleton>(good));
  EXPECT_EQ(std::get<GloveSkeleton>(good).header.frame_id, "l_wrist");

  // 743 is one short of 24 x 31 = 744, the nearest miss below the required size.
  TactileFrame matrix{{1, 2, "tactile"}, std::vector<float>(743, 0.5f)};
  EXPECT_EQ(rejected(convert_tactile_matrix(GLOVE_TACTILE, "SN", matrix)),
            "invalid tactile data frame from SN: invalid tactile matrix: expected 744 values (24x31), got 743");
  matrix.data.resize(744);
  // std::get throws when the item was rejected, which fails the test without a separate kind
  // check.
  EXPECT_EQ(std::get<GloveTactileMatrix>(convert_tactile_matrix(GLOVE_TACTILE, "SN", matrix)).values.size(), 744u);

  // EMF poses: no check, every pose carried over in order (an empty list too).
  EmfPoseArray emf{{1, 2, "hand_emf_tx"}, {EmfPose{{{1, 2, 3}, {0, 0, 0, 1}}, 0.9f}, EmfPose{{{4, 5, 6}, {0, 0, 0, 1}}, 0.1f}}};
  const auto poses = std::get<GloveEmfPoses>(convert_emf_poses(GLOVE_EMF_POSES, "SN", emf));
  EXPECT_EQ(poses.poses, emf.poses);
  EXPECT_TRUE(std::holds_alternative<GloveEmfPoses>(convert_emf_poses(GLOVE_EMF_POSES, "SN", EmfPoseArray{})));
}

// A cloud of 526 points at this stride, with x, y, z, pressure = n, 2n, 3n, n/1000 at the given offsets.
PointCloud cloud(std::uint32_t stride, std::vector<PointField> fields, std::size_t points = 526) {
  // The empty string is the cloud's own frame id, apart from the header's "l_wrist". The data
  // starts zeroed at points x stride bytes, so bytes that no field covers stay zero.
  PointCloud c{{5, 99, "l_wrist"}, "", stride, std::move(fields), std::vector<std::uint8_t>(points * stride)};
  for (std::size_t n = 0; n < points; ++n) {
    for (const auto& f : c.fields) {
      // A field that would cross the end of its point is left unwritten. At offset 13 and stride
      // 16 the four bytes end at 17: they would spill into the next point and, for the last one,
      // past the buffer.
      if (f.offset + 4 > stride) continue;
      const float v = f.name == "x" ? n : f.name == "y" ? 2.0f * n : f.name == "z" ? 3.0f * n : n / 1000.0f;
      std::memcpy(c.data.data() + n * stride + f.offset, &v, 4);  // little-endian host
    }
  }
  return c;
}
// Type 7 is the float32 code that the conversion expects. Four floats at 0, 4, 8 and 12 fill a
// stride of 16 exactly, so moving pressure by one byte is enough to break the layout.
std::vector<PointField> xyzp(std::uint32_t pressure_offset = 12) {
  return {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", pressure_offset, 7}};
}

TEST(VizGloveFrame, PointCloudIsReadInPlaceAfterItsOffsetsAreChecked) {
  const auto good = convert_tactile_point_cloud(GLOVE_POINT_CLOUD, "SN", cloud(16, xyzp()));
  ASSERT_TRUE(std::holds_alternative<GlovePointCloud>(good)) << rejected(good);
  const auto& pc = std::get<GlovePointCloud>(good);
  ASSERT_EQ(pc.points.size(), 526u);
  EXPECT_EQ(pc.header.frame_id, "l_wrist") << "an empty cloud frame id keeps the header's";
  EXPECT_EQ(pc.header.seq, 5u);
  // Point 525 is the last one, so a wrong stride would show most here. The coordinates are whole
  // numbers that a float holds exactly; 0.525 is not, hence the tolerant comparison for pressure.
  EXPECT_EQ(pc.points[525].x, 525.0f);
  EXPECT_EQ(pc.points[525].y, 1050.0f);
  EXPECT_EQ(pc.points[525].z, 1575.0f);
  EXPECT_FLOAT_EQ(pc.points[525].pressure, 0.525f);

  // A cloud frame id that is not empty wins over the header's "l_wrist".
  auto own_frame = cloud(16, xyzp());
  own_frame.frame_id = "r_wrist";
  EXPECT_EQ(std::get<GlovePointCloud>(convert_tactile_point_cloud(4, "SN", own_frame)).header.frame_id, "r_wrist");

  // A second "x" later in the list is not looked at.
  auto twice = xyzp();
  // This entry has both a wrong type and an offset that leaves no room for a float in the stride,
  // so the cloud would be refused if the entry were examined.
  twice.push_back({"x", 13, 2});
  auto dup = convert_tactile_point_cloud(4, "SN", cloud(16, twice));
  ASSERT_TRUE(std::holds_alternative<GlovePointCloud>(dup)) << rejected(dup);
  EXPECT_EQ(std::get<GlovePointCloud>(dup).points[3].x, 3.0f);

  const std::string ctx = "invalid tactile point cloud frame from SN: ";
  struct Case {
    PointCloud c;
    std::string error;
  };
  // Takes the cloud by value and overwrites one float at a byte position, so a case can spoil a
  // single value: 16 * 9 + 12 = 156 is the pressure of point 9.
  auto with_first = [](PointCloud c, std::size_t at, float v) {
    std::memcpy(c.data.data() + at, &v, 4);
    return c;
  };
  // At stride 0 the expected size is 526 x 0 = 0 bytes, which the empty data would match, so the
  // stride needs a check of its own.
  const std::vector<Case> cases = {
      {cloud(16, xyzp(13)), "invalid tactile point cloud field 'pressure': offset 13 exceeds stride 16"},
      {cloud(16, xyzp(), 525) /* 8400 bytes */,
       "invalid tactile point cloud: expected 526 points (8416 bytes at stride 16), got 525 points (8400 bytes)"},
      {cloud(0, xyzp(), 0), "invalid tactile point cloud: point stride must be greater than zero"},
      {cloud(16, {{"x", 0, 7}, {"y", 4, 7}, {"pressure", 12, 7}}), "invalid tactile point cloud: missing 'z' field"},
      {cloud(16, {{"x", 0, 7}, {"y", 4, 8}, {"z", 8, 7}, {"pressure", 12, 7}}),
       "invalid tactile point cloud field 'y': expected float32 type 7, got 8"},
      {with_first(cloud(16, xyzp()), 16 * 9 + 12, kFrameNaN), "invalid tactile point cloud: point 9 has non-finite pressure"},
      {with_first(cloud(16, xyzp()), 16 * 2 + 8, kInf), "invalid tactile point cloud: point 2 has non-finite position"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected(convert_tactile_point_cloud(GLOVE_POINT_CLOUD, "SN", c.c)), ctx + c.error);
  }
  // A huge stride from the device sizes nothing: the length check refuses it first.
  auto huge = cloud(16, xyzp());
  // The data keeps its 526 x 16 = 8416 bytes. The expected size, 526 x 4294967295, does not fit 32
  // bits and must be computed wider, or it would wrap; 8416 divided by the stride gives the 0
  // points reported.
  huge.point_stride = 0xFFFFFFFFu;
  EXPECT_EQ(rejected(convert_tactile_point_cloud(4, "SN", huge)),
            ctx + "invalid tactile point cloud: expected 526 points (2259152797170 bytes at stride 4294967295), got 0 points "
                  "(8416 bytes)");
}

TEST(VizGloveFrame, ReceiveErrorsAndTheSlots) {
  // No line here sets the flags, so the checks below rely on the tactile stream starting active
  // and on new_data starting false.
  GloveSlots slots;
  // The error takes the place of the frame in the argument. A message that cannot be decoded costs
  // one frame and gives a rejected item, whereas the disconnect further down ends its stream.
  const auto decode = convert_tactile_matrix(GLOVE_TACTILE, "SN", std::unexpected(sdk::SdkError::deserialize_error("bad varint")));
  EXPECT_EQ(rejected(decode), "tactile data stream failed for SN: Deserialization error: bad varint");
  auto r = store_glove_item(slots, GLOVE_TACTILE, decode);
  EXPECT_EQ(r.kind, GloveStoreKind::Rejected);
  EXPECT_TRUE(slots.active[GLOVE_TACTILE]) << "the stream goes on";
  EXPECT_FALSE(slots.new_data);

  // Built directly, without a conversion, because the store works on the finished item.
  auto good = store_glove_item(slots, GLOVE_TACTILE, GloveTactileMatrix{{}, std::vector<float>(744)});
  EXPECT_EQ(good.kind, GloveStoreKind::Stored);
  EXPECT_TRUE(slots.new_data);
  EXPECT_TRUE(slots.items[GLOVE_TACTILE].has_value());

  // The different alternative is what makes store_glove_item switch the stream off: the kind of
  // error is judged in the conversion and the slot follows it.
  const auto closed = convert_emf_poses(GLOVE_EMF_POSES, "SN", std::unexpected(sdk::SdkError::disconnected()));
  ASSERT_TRUE(std::holds_alternative<GloveStreamFailure>(closed));
  EXPECT_EQ(std::get<GloveStreamFailure>(closed).error.alternate(),
            "EMF poses stream failed for SN: " + sdk::SdkError::disconnected().to_string());
  auto failed = store_glove_item(slots, GLOVE_EMF_POSES, closed);
  EXPECT_EQ(failed.kind, GloveStoreKind::Failed);
  EXPECT_FALSE(slots.active[GLOVE_EMF_POSES]);
  EXPECT_TRUE(slots.active[GLOVE_TACTILE]) << "the other streams go on";
  // One live stream is enough for any_active, so the loss of the EMF stream alone does not count
  // as the end.
  EXPECT_TRUE(slots.any_active());
  EXPECT_TRUE(slots.items[GLOVE_TACTILE].has_value()) << "a failure leaves the other slots alone";
}

TEST(VizGloveFrame, ReadF32AtIsLittleEndian) {
  // 1.5f is 0x3FC00000, stored low byte first as 00 00 C0 3F. The leading 0xFF puts the value at
  // an odd address and would spoil the result if the offset were ignored.
  const std::uint8_t bytes[] = {0xFF, 0x00, 0x00, 0xC0, 0x3F};  // 1.5f at offset 1
  EXPECT_EQ(read_f32_at(bytes, 1), 1.5f);
}

}  // namespace
}  // namespace zarn::cli::viz
