// The three virtual resource tables: the glove's (device type 1), the example device's (254) and the ZH2 hand's (2).
#include "zarn/sdk/virtual_resources.hpp"

#include <algorithm>
#include <array>

namespace zarn::sdk {
namespace {

using A = ResourceAccess;
using H = VirtualHandler;
using Names = std::span<const std::string_view>;

// The rows refer to these arrays by view, and the arrays live at namespace scope so that they last
// as long as the tables.
constexpr std::array<A, 2> kGetSet{A::Get, A::Set};
constexpr std::array<A, 1> kSubscribe{A::Subscribe};
constexpr std::array<A, 1> kExecute{A::Execute};
constexpr std::array<A, 1> kGet{A::Get};

// Schema ids of the values.
constexpr std::uint16_t kF64 = 10, kString = 12, kVecF64 = 21;
constexpr std::uint16_t kTactileZonesId = 258, kImuData = 261;
constexpr std::uint16_t kEmfPoseArray = 0x8001, kFingertipPoses = 0x8003, kFrameTransforms = 0x8004;
constexpr std::uint16_t kHandJointAngles = 0x8005, kHandSkeleton = 0x8006, kPointCloud = 0x8007;
constexpr std::uint16_t kFusedHandJointAngles = 0x8008, kTactileBinary = 0x8101, kTactileResidual = 0x8102;
constexpr std::uint16_t kJointStateFrame = 330, kJointDiagnosticsFrame = 332, kFingertipSensorInfo = 334;
constexpr std::uint16_t kExampleOutput = 0x9001;

// A parameter can be read and written but not subscribed to, and it names no dependencies and no
// handler.
constexpr VirtualResourceDef param(std::string_view name, std::uint16_t schema, bool internal = false) {
  return {.name = name, .access = kGetSet, .schema_id = schema, .internal = internal};
}

// The two flags are positional, `internal` before `global`, so a global row that is not internal
// must pass both, as "tf" does with false, true. Rows that need a period or optional dependencies
// are written out field by field, since this helper takes neither.
constexpr VirtualResourceDef stream(std::string_view name, std::uint16_t schema, Names deps, H handler,
                                    bool internal = false, bool global = false) {
  return {.name = name,
          .dependencies = deps,
          .access = kSubscribe,
          .handler = handler,
          .schema_id = schema,
          .internal = internal,
          .global = global};
}

// Dependency lists, each named for the row that uses it.
constexpr std::array<std::string_view, 3> kEmfPosesDeps{"emf_raw_data", "emf_calib_data", "hand_side"};
// The same resource is optional for "emf_poses" but required by "emf_poses_structural", which is
// why it stands in a list of its own here and inside the next list there.
constexpr std::array<std::string_view, 1> kEmfPosesOptional{"emf_spatial_calib_data"};
constexpr std::array<std::string_view, 3> kStructuralDeps{"emf_poses", "emf_spatial_calib_data", "hand_side"};
constexpr std::array<std::string_view, 3> kUpgradeDeps{"upgrade_data", "upgrade_status", "upgrade_control"};
constexpr std::array<std::string_view, 1> kHandSide{"hand_side"};
// Each raw stream feeds two rows: "imu_data/palm" takes it alone, and "kf_imu/palm" takes it
// together with the hand side through kKfPalm. The other five positions follow the same pattern.
constexpr std::array<std::string_view, 1> kImuRawPalm{"imu_raw/palm"};
constexpr std::array<std::string_view, 1> kImuRawThumb{"imu_raw/thumb"};
constexpr std::array<std::string_view, 1> kImuRawIndex{"imu_raw/index"};
constexpr std::array<std::string_view, 1> kImuRawMiddle{"imu_raw/middle"};
constexpr std::array<std::string_view, 1> kImuRawRing{"imu_raw/ring"};
constexpr std::array<std::string_view, 1> kImuRawPinky{"imu_raw/pinky"};
// Shared by "tip_poses" and "hand_skeleton", which are both worked out from the joint angles; a
// change here affects both.
constexpr std::array<std::string_view, 2> kJointAnglesSide{"hand_joint_angles", "hand_side"};
constexpr std::array<std::string_view, 2> kKfIndex{"imu_raw/index", "hand_side"};
constexpr std::array<std::string_view, 2> kKfThumb{"imu_raw/thumb", "hand_side"};
constexpr std::array<std::string_view, 2> kKfMiddle{"imu_raw/middle", "hand_side"};
constexpr std::array<std::string_view, 2> kKfRing{"imu_raw/ring", "hand_side"};
constexpr std::array<std::string_view, 2> kKfPinky{"imu_raw/pinky", "hand_side"};
constexpr std::array<std::string_view, 2> kKfPalm{"imu_raw/palm", "hand_side"};
// The joint angles, all six "kf_imu" streams and the hand side. The three "synthesized" rows share
// this list, so subscribing to one of them draws on the raw stream of every position.
constexpr std::array<std::string_view, 8> kSynthesizedDeps{"hand_joint_angles", "kf_imu/thumb",  "kf_imu/index",
                                                           "kf_imu/middle",     "kf_imu/ring",   "kf_imu/pinky",
                                                           "kf_imu/palm",       "hand_side"};
// First link of a longer chain: "emf_poses" leads to "hand_joint_angles", and that to
// "hand_skeleton" and "tip_poses".
constexpr std::array<std::string_view, 2> kEmfPosesSide{"emf_poses", "hand_side"};
constexpr std::array<std::string_view, 1> kTactileZones{"tactile_zones"};
// Names the derived "tactile_zones_cache" row, not the "tactile_zones" resource behind it.
constexpr std::array<std::string_view, 3> kPointCloudDeps{"hand_skeleton", "tactile_zones_cache", "hand_side"};
// "tactile_binary" depends only on "tactile_residual", but through this list it also needs the
// joint angles, and through those the EMF poses.
constexpr std::array<std::string_view, 2> kResidualDeps{"tactile", "hand_joint_angles"};
constexpr std::array<std::string_view, 1> kTactileResidualDep{"tactile_residual"};
// Takes the derived palm stream, not "imu_raw/palm", so "tf" sits two steps away from the raw
// data.
constexpr std::array<std::string_view, 2> kPalmImuSide{"imu_data/palm", "hand_side"};
constexpr std::array<std::string_view, 1> kRealtimeStream{"realtime_stream"};
constexpr std::array<std::string_view, 2> kFingertipInfoDeps{"fingertip_info_req", "fingertip_info_chunk"};
constexpr std::array<std::string_view, 1> kTestSub{"test_sub"};

// Dependencies are given by name and may point further down: "tip_poses" comes before the
// "hand_joint_angles" it needs, so code that walks the table cannot count on meeting a dependency
// first. Some names, such as "hand_side" and "emf_raw_data", have no row here at all. "upgrade" is
// the one row that can be executed, and it sets no handler. Names must stay unique within the
// table, because a lookup stops at the first match.
constexpr VirtualResourceDef kGlove[] = {
    // The glove's SDK parameters, in the order the parameter store defines them.
    param("visualization.waist_to_wrist_offset.position", kVecF64),
    param("visualization.waist_to_wrist_offset.rpy", kVecF64),
    param("calibration.hand_model_path", kString),
    param("imu_mount.thumb.r_dh_imu", kVecF64, true),
    param("imu_mount.thumb.r_rx_imu", kVecF64, true),
    param("imu_mount.index.r_dh_imu", kVecF64, true),
    param("imu_mount.index.r_rx_imu", kVecF64, true),
    param("imu_mount.middle.r_dh_imu", kVecF64, true),
    param("imu_mount.middle.r_rx_imu", kVecF64, true),
    param("imu_mount.ring.r_dh_imu", kVecF64, true),
    param("imu_mount.ring.r_rx_imu", kVecF64, true),
    param("imu_mount.pinky.r_dh_imu", kVecF64, true),
    param("imu_mount.pinky.r_rx_imu", kVecF64, true),
    param("imu_mount.palm.b_palm", kVecF64, true),
    param("imu_mount.palm.b_palm_emf", kVecF64, true),
    param("imu_mount.palm.b_palm_planted", kVecF64, true),
    param("imu_mount.meta", kString, true),
    param("calibration.tip_offsets", kVecF64),
    param("hand_model_content", kString),
    param("algorithms.tactile_binary.sensitivity", kF64),
    // Derived streams and the upgrade operation.
    {.name = "emf_poses",
     .dependencies = kEmfPosesDeps,
     .optional_dependencies = kEmfPosesOptional,
     .access = kSubscribe,
     .handler = H::EmfPoses,
     .schema_id = kEmfPoseArray},
    stream("emf_poses_structural", kEmfPoseArray, kStructuralDeps, H::EmfPosesStructural, true),
    {.name = "upgrade", .dependencies = kUpgradeDeps, .access = kExecute, .schema_id = 0, .internal = true},
    {.period_ms = 1000,
     .name = "tf_static",
     .dependencies = kHandSide,
     .access = kSubscribe,
     .handler = H::TfStatic,
     .schema_id = kFrameTransforms,
     .global = true},
    stream("imu_data/palm", kImuData, kImuRawPalm, H::ImuData),
    stream("imu_data/thumb", kImuData, kImuRawThumb, H::ImuData),
    stream("imu_data/index", kImuData, kImuRawIndex, H::ImuData),
    stream("imu_data/middle", kImuData, kImuRawMiddle, H::ImuData),
    stream("imu_data/ring", kImuData, kImuRawRing, H::ImuData),
    stream("imu_data/pinky", kImuData, kImuRawPinky, H::ImuData),
    stream("tip_poses", kFingertipPoses, kJointAnglesSide, H::TipPoses),
    stream("kf_imu/index", kImuData, kKfIndex, H::KfImuIndex, true),
    stream("kf_imu/thumb", kImuData, kKfThumb, H::KfImuThumb, true),
    stream("kf_imu/middle", kImuData, kKfMiddle, H::KfImuMiddle, true),
    stream("kf_imu/ring", kImuData, kKfRing, H::KfImuRing, true),
    stream("kf_imu/pinky", kImuData, kKfPinky, H::KfImuPinky, true),
    stream("kf_imu/palm", kImuData, kKfPalm, H::KfImuPalm, true),
    stream("synthesized/hand_joint_angles", kFusedHandJointAngles, kSynthesizedDeps, H::SynthesizedHandJointAngles,
           true),
    stream("synthesized/hand_skeleton", kHandSkeleton, kSynthesizedDeps, H::SynthesizedHandSkeleton, true),
    stream("synthesized/tip_poses", kFingertipPoses, kSynthesizedDeps, H::SynthesizedTipPoses, true),
    stream("hand_joint_angles", kHandJointAngles, kEmfPosesSide, H::HandJointAngles),
    stream("hand_skeleton", kHandSkeleton, kJointAnglesSide, H::HandSkeleton),
    stream("tactile_zones_cache", kTactileZonesId, kTactileZones, H::TactileZonesCache, true),
    stream("tactile_point_cloud", kPointCloud, kPointCloudDeps, H::TactilePointCloud),
    stream("tactile_residual", kTactileResidual, kResidualDeps, H::TactileResidual),
    stream("tactile_binary", kTactileBinary, kTactileResidualDep, H::TactileBinary),
    stream("tf", kFrameTransforms, kPalmImuSide, H::Tf, false, true),
};

// These rows can only be fetched, not subscribed to, and set no handler. They all share the same
// two dependencies, so the name is the only thing that tells one finger's row from another's.
constexpr VirtualResourceDef fingertip_info(std::string_view name) {
  return {.name = name, .dependencies = kFingertipInfoDeps, .access = kGet, .schema_id = kFingertipSensorInfo};
}

// Both joint streams are derived from the single "realtime_stream" and differ in handler and
// schema.
constexpr VirtualResourceDef kZh2[] = {
    stream("joint_states", kJointStateFrame, kRealtimeStream, H::Zh2JointStates),
    stream("joint_diagnostics", kJointDiagnosticsFrame, kRealtimeStream, H::Zh2JointDiagnostics),
    fingertip_info("fingertip/thumb/info"),
    fingertip_info("fingertip/index/info"),
    fingertip_info("fingertip/middle/info"),
    fingertip_info("fingertip/ring/info"),
    fingertip_info("fingertip/pinky/info"),
};

// The smallest complete table: one stream with one dependency, visible to users because `internal`
// keeps its default of false.
constexpr VirtualResourceDef kExample[] = {
    stream("example", kExampleOutput, kTestSub, H::Example),
};

// Ties a device type to its rows. The span refers to a constant array in this namespace, so it
// stays valid for the life of the program, and so does what the lookups below return.
struct TableEntry {
  std::uint8_t device_type;
  std::span<const VirtualResourceDef> rows;
};

// Searched in this order.
constexpr TableEntry kTables[] = {{1, kGlove}, {254, kExample}, {2, kZh2}};

}  // namespace

// A device type without a table yields an empty span, not an error, so callers can loop over the
// result without a test.
std::span<const VirtualResourceDef> virtual_resources_for_device_type(std::uint8_t device_type) {
  for (const auto& t : kTables) {
    if (t.device_type == device_type) return t.rows;
  }
  return {};
}

// The name must match exactly, case included. Type 2 with "joint_states" finds a row, while type 1
// with the same name gives null, as does an unknown type, whose span is empty. Internal rows are
// found like the others, so a caller that must hide them has to look at the flag itself. The
// pointer leads into a constant table and is not the caller's to free.
const VirtualResourceDef* find_virtual_resource(std::uint8_t device_type, std::string_view name) {
  for (const auto& row : virtual_resources_for_device_type(device_type)) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The enum value is turned into a number for the comparison, not the code into an enum, so a code
// that matches no access kind simply gives false.
bool virtual_resource_has_access(const VirtualResourceDef& row, std::uint8_t code) {
  return std::ranges::any_of(row.access, [code](ResourceAccess a) { return static_cast<std::uint8_t>(a) == code; });
}

// The topic view of a row: it reports subscribing and publishing and carries the `global` flag,
// but has nothing on get, set or execute. The name is copied into a string, so the result does not
// depend on the table.
TopicInfo virtual_resource_to_resource_info(const VirtualResourceDef& row) {
  return {.name = std::string(row.name),
          .schema_id = row.schema_id,
          .can_sub = virtual_resource_has_access_subscribe(row),
          .can_pub = virtual_resource_has_access_publish(row),
          .global = row.global,
          .payload_encoding = 0};
}

// The full set of access flags, the counterpart of the topic view above. It leaves out `global`,
// and neither conversion passes on `internal`, the period or the dependencies; whoever needs those
// must keep the row.
ResourceInfo virtual_resource_descriptor(const VirtualResourceDef& row) {
  return {.name = std::string(row.name),
          .schema_id = row.schema_id,
          .can_get = virtual_resource_has_access_get(row),
          .can_set = virtual_resource_has_access_set(row),
          .can_sub = virtual_resource_has_access_subscribe(row),
          .can_pub = virtual_resource_has_access_publish(row),
          .can_exec = virtual_resource_has_access_execute(row),
          .payload_encoding = 0};
}

}  // namespace zarn::sdk
