// tactile_point_cloud: for every hand skeleton, the glove's taxels placed on the skinned hand mesh with the
// pressures of the zones frame that goes with the skeleton's time (taken from the zones cache, never from the
// tactile_zones_cache stream the hub keeps open only so that the cache fills).
#include <bit>
#include <cstring>

#include "algorithms/tactile_point_cloud.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/handler_loop.hpp"
#include "devices/zarn_glove/handlers/tactile_zones_cache.hpp"
#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;
using algorithms::kTaxels;
using algorithms::mesh_skinning::kSkeletonJoints;

constexpr std::string_view kTactilePointCloudTarget = "zarn_sdk::devices::zarn_glove::handlers::tactile_point_cloud";
// Bytes per point: four floats of 4 bytes. It must agree with the field offsets and the writes in
// step.
constexpr std::uint32_t kStride = 16;
constexpr std::uint8_t kFloat32 = 7;

// Writes the lowest byte first whatever the host's byte order: 1.0f has the bits 0x3F800000 and
// becomes 00 00 80 3F.
void put_f32(std::uint8_t* out, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// State of one handler. cloud and frame must belong to the same hand, so the factory derives both
// from one flag; joints is a buffer that step refills before each compute.
struct PointCloudTask {
  std::string serial;
  std::string frame;  // "l_wrist" / "r_wrist"
  algorithms::TactilePointCloud cloud;
  std::array<algorithms::Vec3f, kSkeletonJoints> joints{};

  std::optional<HubMessage> step(const std::vector<std::uint8_t>& bytes) {
    auto skeleton = core::deserialize_postcard<core::schemas::HandSkeleton>(bytes);
    if (!skeleton) {
      log::warn(kTactilePointCloudTarget, "tactile_point_cloud: failed to deserialize HandSkeleton: {}",
                core::to_string(skeleton.error()));
      return std::nullopt;
    }
    const std::uint64_t skeleton_ts = skeleton->header.timestamp_us;
    // A miss drops this skeleton instead of holding it back, so nothing is published until a later
    // skeleton finds a zones frame.
    const ZonesFrame zones = tactile_zones_cache().lookup(serial, skeleton_ts);
    if (!zones) {
      log::debug(kTactilePointCloudTarget, "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts={})", skeleton_ts);
      return std::nullopt;
    }
    // The copy below indexes kSkeletonJoints entries, so a shorter skeleton would be read past its
    // end. Extra joints are accepted and ignored.
    if (skeleton->joints.size() < kSkeletonJoints) {
      log::warn(kTactilePointCloudTarget, "tactile_point_cloud: skeleton joint count {} < {}", skeleton->joints.size(),
                kSkeletonJoints);
      return std::nullopt;
    }
    // Only the positions are passed on; the rest of each joint's pose plays no part in placing the
    // taxels.
    for (std::size_t j = 0; j < kSkeletonJoints; ++j) {
      const auto& p = skeleton->joints[j].pose.position;
      joints[j] = p;
    }
    const auto placed = cloud.compute(joints, *zones);

    core::schemas::PointCloud out;
    out.header.seq = skeleton->header.seq;
    // A skeleton time of 0 counts as no time: with zones stamped 5000 the cloud gets 5000, while a
    // skeleton stamped 4000 keeps 4000. The seq comes from the skeleton in both cases.
    out.header.timestamp_us = skeleton_ts != 0 ? skeleton_ts : zones->header.timestamp_us;
    out.header.frame_id = frame;
    out.frame_id = frame;
    out.point_stride = kStride;
    // Readers find the values through these offsets, so they must match the loop below: x at 0, y
    // at 4, z at 8, pressure at 12.
    out.fields = {{"x", 0, kFloat32}, {"y", 4, kFloat32}, {"z", 8, kFloat32}, {"pressure", 12, kFloat32}};
    out.data.resize(placed.positions.size() * kStride);
    // Point k starts at byte k * 16, so the pressure of point 2 fills bytes 44 to 47. The loop
    // runs over positions and reads values with the same index, so values must be at least as
    // long.
    for (std::size_t k = 0; k < placed.positions.size(); ++k) {
      std::uint8_t* rec = out.data.data() + k * kStride;
      for (std::size_t c = 0; c < 3; ++c) put_f32(rec + 4 * c, placed.positions[k][c]);
      put_f32(rec + 12, placed.values[k]);
    }
    return encode_message(out);
  }
};

}  // namespace

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> tactile_point_cloud_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  // Has to be read before inputs is cleared below. A side that cannot be resolved gives is_right
  // false, so the cloud is then built for the left hand in l_wrist.
  const bool right = resolve_hand_side(hand_side_input(inputs)).is_right;
  auto task = std::make_shared<PointCloudTask>(PointCloudTask{
      store->serial(), right ? "r_wrist" : "l_wrist",
      algorithms::TactilePointCloud(right ? Handedness::Right : Handedness::Left)});
  HandlerLoop loop{.target = kTactilePointCloudTarget,
                   .lagged_text = "tactile_point_cloud handler lagged {} messages",
                   .closed_text = "tactile_point_cloud handler: source closed",
                   .serial = task->serial,
                   .lag_topic = "tactile_point_cloud"};
  inputs.clear();
  return start_handler_loop(
      runtime, std::move(upstream), kTactileCapacity,
      [task](const std::vector<std::uint8_t>& bytes) { return task->step(bytes); }, std::move(loop));
}

}  // namespace zarn::sdk::glove
