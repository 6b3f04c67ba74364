// The schema-id table, ALL_SCHEMA_IDS, visit_schema over every id, and typed payload decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema_test_support.hpp"
#include "zarn/core/schemas/registry.hpp"
#include "zarn/core/schemas/typed_payload.hpp"

namespace zarn::core::schemas {
namespace {

using namespace test_support;

struct Named {
  SchemaId id;
  std::string_view name;
};

// The id table: every id with a schema, in the order of ALL_SCHEMA_IDS.
constexpr std::array<Named, 125> kTable = {{
    {1, "u8"}, {2, "u16"}, {3, "u32"}, {4, "u64"}, {5, "i8"}, {6, "i16"}, {7, "i32"}, {8, "i64"}, {9, "f32"},
    {10, "f64"}, {11, "bool"}, {12, "String"},
    {17, "Vec<u8>"}, {18, "Vec<u16>"}, {19, "Vec<i16>"}, {20, "Vec<f32>"}, {21, "Vec<f64>"},
    {256, "TactileFrame"}, {257, "TactileRawFrame"}, {258, "TactileZones"}, {259, "ZoneMap"}, {260, "EmfRawData"},
    {261, "ImuData"}, {262, "GloveMagnetometerData"},
    {266, "EmfCalibrationData"}, {267, "DeviceLog"}, {272, "MitParam"},
    {276, "Enc1CalibResult"}, {277, "JointEntry"}, {278, "JointState"}, {279, "Enc2CalibResult"}, {280, "MitParams"},
    {282, "HandCommunicationDiagnostics"}, {283, "HwVersion"}, {284, "Enc1CalibResultVec"},
    {287, "Enc2CalibResultVec"}, {288, "FbMotionEntry"}, {289, "FbMotionFrame"}, {290, "RealtimeStreamEntry"},
    {291, "RealtimeStreamFrame"}, {292, "FbTrackingEntry"}, {293, "FbTrackingFrame"}, {294, "FbDiagL2_0Entry"},
    {295, "FbDiagL2_0Frame"}, {296, "FbDiagL2_1Entry"}, {297, "FbDiagL2_1Frame"}, {298, "FbDiagL2_2Entry"},
    {299, "FbDiagL2_2Frame"}, {300, "FbDiagL2_3Entry"}, {301, "FbDiagL2_3Frame"}, {302, "FbDiagL3_0Entry"},
    {303, "FbDiagL3_0Frame"}, {304, "FbDiagL3_1Entry"}, {305, "FbDiagL3_1Frame"}, {306, "FbDiagL3_2Entry"},
    {307, "FbDiagL3_2Frame"}, {308, "VofaEntry10"}, {309, "VofaFrame10"}, {310, "VofaEntry16"},
    {311, "VofaFrame16"}, {312, "VofaEntry20"}, {313, "VofaFrame20"}, {314, "JointCommand"},
    {315, "JointCommandFrame"}, {316, "PositionCmd"}, {317, "PositionCmdFrame"}, {318, "VelocityCmd"},
    {319, "VelocityCmdFrame"}, {320, "TorqueCmd"}, {321, "TorqueCmdFrame"}, {322, "CurrentCmd"},
    {323, "CurrentCmdFrame"}, {324, "EffortLimitVec"}, {325, "ControlModeVec"}, {326, "ErrorStatus"},
    {327, "ErrorLog"}, {328, "ErrorLogEntry"}, {329, "JointStateEntry"}, {330, "JointStateFrame"},
    {331, "JointDiagnosticsEntry"}, {332, "JointDiagnosticsFrame"}, {333, "FactoryEntryInfo"},
    {334, "FingertipSensorInfo"}, {335, "FingertipSensorData"}, {336, "FingertipInfoReq"},
    {337, "FingertipInfoChunk"}, {338, "Hand2CommSummary"}, {339, "UpgradeCount"},
    {340, "EmfSpatialCalibrationData"}, {341, "EmfFrequencyPoints"}, {342, "JointCalibReq"},
    {343, "JointCalibChunk"},
    {346, "HmsCodesFrame"}, {529, "HandJointStates"}, {530, "HandJointCommand"}, {533, "TactileGloveStatus"},
    {544, "TactileGloveFrame"}, {545, "TactileGloveDiagnostics"}, {546, "TactileGloveDeviceInfo"},
    {547, "RateCapabilities"}, {548, "RateRequest"}, {549, "ProductionInfo"}, {550, "JointCpuLoadIsrPct"},
    {551, "HmsErrorInject"}, {552, "HmsErrorHistory"}, {553, "HmsErrorClear"}, {554, "LoadSpectrumSnapshotReq"},
    {555, "LoadSpectrumSnapshotChunk"}, {556, "LoadSpectrumSnapshotHead"},
    {263, "UpgradeDataRequest"}, {264, "UpgradeStatusResponse"}, {265, "UpgradeControlRequest"},
    {344, "SubRecord"}, {345, "FaultEdge"},
    {0x8001, "EmfPoseArray"}, {0x8002, "EmfPose"}, {0x8003, "FingertipPoses"}, {0x8004, "FrameTransforms"},
    {0x8005, "HandJointAngles"}, {0x8006, "HandSkeleton"}, {0x8007, "PointCloud"}, {0x8008, "FusedHandJointAngles"},
    {0x8101, "TactileBinary"}, {0x8102, "TactileResidual"}, {0x9001, "ExampleOutput"},
}};

// The ids of the feedback, calibration, device-information, diagnostics, rate, fingertip, upgrade,
// telemetry and serial-plot families, which are declared apart from the families above. Until
// their declarations join the list none of them resolves; once they do, all of them must.
bool declared_apart(SchemaId id) {
  return (id >= 263 && id <= 265) || id == 267 || id == 276 || id == 279 || (id >= 282 && id <= 284) ||
         (id >= 287 && id <= 313) || (id >= 326 && id <= 328) || (id >= 331 && id <= 339) ||
         (id >= 342 && id <= 346) || (id >= 547 && id <= 556);
}

const Named* table_entry(SchemaId id) {
  const auto it = std::find_if(kTable.begin(), kTable.end(), [&](const Named& n) { return n.id == id; });
  return it == kTable.end() ? nullptr : &*it;
}

static_assert(schema_type_name(0) == "INVALID");
static_assert(schema_type_name(0x8102) == "TactileResidual");
static_assert(schema_type_name(20) == "Vec<f32>");

TEST(SchemaIdTable, EveryIdResolvesExactlyAsTheTableSays) {
  std::set<SchemaId> unresolved;
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const auto id = static_cast<SchemaId>(raw);
    const Named* entry = table_entry(id);
    // Each visit reports the visited type's own id and table name.
    auto seen = visit_schema(id, []<class T>(std::type_identity<T>) {
      return std::pair{*schema_id_of<T>(), payload_type_name<T>()};
    });
    if (seen) {
      ASSERT_NE(entry, nullptr) << id << " resolves but is not in the table";
      EXPECT_EQ(seen->first, id);
      EXPECT_EQ(seen->second, entry->name) << id;
      EXPECT_EQ(schema_type_name(id), entry->name) << id;
      continue;
    }
    EXPECT_EQ(seen.error(), UnknownSchemaId{id});
    EXPECT_EQ(schema_type_name(id), id == 0 ? "INVALID" : "Unknown") << id;
    if (entry) unresolved.insert(id);
  }
  if (!unresolved.empty()) {
    for (SchemaId id : unresolved) EXPECT_TRUE(declared_apart(id)) << id << " has no type";
    EXPECT_EQ(unresolved.size(), 63u) << "the families declared apart are partly listed";
  }
  for (SchemaId id : {13, 16, 22, 255, 268, 347, 0x8000, 0x8009, 0x8100, 0x9000, 0xFFFF}) {
    EXPECT_EQ(schema_type_name(id), "Unknown") << id;
  }
  EXPECT_EQ(schema_type_name(556), unresolved.empty() ? "LoadSpectrumSnapshotHead" : "Unknown");
}

TEST(SchemaIdTable, AllSchemaIdsKeepsTheTablesOrder) {
  std::vector<SchemaId> expected;
  for (const Named& n : kTable) {
    if (!declared_apart(n.id) || schema_type_name(n.id) != "Unknown") expected.push_back(n.id);
  }
  EXPECT_EQ(std::vector<SchemaId>(ALL_SCHEMA_IDS.begin(), ALL_SCHEMA_IDS.end()), expected);
  EXPECT_TRUE(ALL_SCHEMA_IDS.size() == 62 || ALL_SCHEMA_IDS.size() == 125) << ALL_SCHEMA_IDS.size();
  EXPECT_EQ(ALL_SCHEMA_IDS.front(), 1);
  EXPECT_EQ(ALL_SCHEMA_IDS.back(), 0x9001);
  EXPECT_EQ(std::count(ALL_SCHEMA_IDS.begin(), ALL_SCHEMA_IDS.end(), 0), 0);
  // Not ascending: the host types follow the device types, after 556 when it is declared.
  const auto at = [&](SchemaId id) { return std::find(ALL_SCHEMA_IDS.begin(), ALL_SCHEMA_IDS.end(), id); };
  EXPECT_LT(at(546), at(0x8001));
  if (ALL_SCHEMA_IDS.size() == 125) {
    EXPECT_LT(at(556), at(263));
  }
}

constexpr std::string_view kImu = "zarn_core::schemas::generated::imu_data::ImuData";

TEST(TypedPayload, FailureTextsOfEachEncoding) {
  const Bytes empty;
  EXPECT_EQ(decode_typed_payload<ImuData>(empty, PayloadEncoding::Postcard).error(),
            std::string("Failed to deserialize ") + std::string(kImu) + ": Hit the end of buffer, expected more data");
  const std::string text = "{\"header\":{}}";
  EXPECT_EQ(decode_typed_payload<ImuData>(Bytes(text.begin(), text.end()), PayloadEncoding::Json).error(),
            std::string("Failed to deserialize ") + std::string(kImu) +
                " from JSON: missing field `seq` at line 1 column 12");
  EXPECT_EQ(decode_typed_payload<ImuData>(empty, PayloadEncoding::Json).error(),
            std::string("Failed to deserialize ") + std::string(kImu) +
                " from JSON: EOF while parsing a value at line 1 column 0");
  // Every code but 0 and 1 is little-endian bytes, which none of these types has, whatever the bytes.
  for (auto code : {2, 3, 255}) {
    for (const Bytes& payload : {empty, postcard(ImuData{})}) {
      EXPECT_EQ(decode_typed_payload<ImuData>(payload, static_cast<PayloadEncoding>(code)).error(),
                std::string("Failed to deserialize ") + std::string(kImu) + " from LE bytes: " + std::string(kImu) +
                    " does not support le_bytes deserialization")
          << code;
    }
  }
}

TEST(TypedPayload, TheFiveStreamTypesRefuseLittleEndianBytesByName) {
  const auto refusal = [](std::string_view path) {
    return "Failed to deserialize " + std::string(path) + " from LE bytes: " + std::string(path) +
           " does not support le_bytes deserialization";
  };
  const Bytes any = {1, 2, 3};
  EXPECT_EQ(decode_typed_payload<TactileFrame>(any, PayloadEncoding::LeBytes).error(),
            refusal("zarn_core::schemas::generated::tactile_frame::TactileFrame"));
  EXPECT_EQ(decode_typed_payload<EmfPoseArray>(any, PayloadEncoding::LeBytes).error(),
            refusal("zarn_core::schemas::generated::emf_pose_array::EmfPoseArray"));
  EXPECT_EQ(decode_typed_payload<FrameTransforms>(any, PayloadEncoding::LeBytes).error(),
            refusal("zarn_core::schemas::generated::frame_transforms::FrameTransforms"));
  EXPECT_EQ(decode_typed_payload<HandJointAngles>(any, PayloadEncoding::LeBytes).error(),
            refusal("zarn_core::schemas::generated::hand_joint_angles::HandJointAngles"));
  EXPECT_EQ(decode_typed_payload<ImuData>(any, PayloadEncoding::LeBytes).error(), refusal(kImu));
}

TEST(TypedPayload, DecodesEachEncodingAndIgnoresBytesAfterAPostcardValue) {
  ImuData imu{};
  imu.header = {4, 5, "imu"};
  imu.orientation.w = 1;
  imu.angular_velocity_covariance[4] = 0.25;
  Bytes wire = postcard(imu);
  EXPECT_EQ(decode_typed_payload<ImuData>(wire, PayloadEncoding::Postcard), imu);
  wire.insert(wire.end(), {0xFF, 0x00, 0x17});
  EXPECT_EQ(decode_typed_payload<ImuData>(wire, PayloadEncoding::Postcard), imu);

  const std::string text = serialize_json(imu, true);
  EXPECT_EQ(decode_typed_payload<ImuData>(Bytes(text.begin(), text.end()), PayloadEncoding::Json), imu);
  // JSON takes the payload as one document.
  const std::string two = serialize_json(imu) + " {}";
  EXPECT_EQ(decode_typed_payload<ImuData>(Bytes(two.begin(), two.end()), PayloadEncoding::Json).error(),
            std::string("Failed to deserialize ") + std::string(kImu) + " from JSON: trailing characters at line 1 column " +
                std::to_string(two.size() - 1));
}

TEST(TypedPayload, DecodesAnyPayloadBySchemaId) {
  const FrameTransforms transforms{{{1, "world", "hand", {0, 0, 0.5f}, {0, 0, 0, 1}}}};
  const Bytes wire = postcard(transforms);
  const auto as_json = [&](SchemaId id, PayloadEncoding encoding) {
    return visit_schema(id, [&]<class T>(std::type_identity<T>) -> std::string {
      auto v = decode_typed_payload<T>(wire, encoding);
      return v ? serialize_json(*v) : v.error();
    });
  };
  EXPECT_EQ(as_json(0x8004, PayloadEncoding::Postcard), serialize_json(transforms));
  EXPECT_EQ(as_json(0x8004, PayloadEncoding::LeBytes),
            "Failed to deserialize zarn_core::schemas::generated::frame_transforms::FrameTransforms from LE bytes: "
            "zarn_core::schemas::generated::frame_transforms::FrameTransforms does not support le_bytes deserialization");
  // The same bytes read as a byte sequence (id 17), the one type with a little-endian form.
  EXPECT_EQ(as_json(17, PayloadEncoding::LeBytes), json::dump(to_json_value(wire)));
  EXPECT_EQ(as_json(0x8005, PayloadEncoding::Postcard),
            "Failed to deserialize zarn_core::schemas::generated::hand_joint_angles::HandJointAngles: "
            "Hit the end of buffer, expected more data");
  EXPECT_EQ(as_json(0x8009, PayloadEncoding::Postcard).error(), UnknownSchemaId{0x8009});
}

}  // namespace
}  // namespace zarn::core::schemas
