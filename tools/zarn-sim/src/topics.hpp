#pragma once
// The paths of the resources that both the resource tables (default_resources.cpp) and the live data
// (live/) know, so that the two cannot drift apart.

#include <array>
#include <string_view>

namespace zarn::sim::topic {

inline constexpr std::string_view kBlob = "sim/blob";
// A u32 counter, sample n carrying n: output that can be compared byte for byte, and gaps that show.
inline constexpr std::string_view kTicks = "sim/ticks";
// An f32 that always holds 0.1: frames whose text is the same whichever of them a host receives.
inline constexpr std::string_view kLevel = "sim/level";
// Declared bool, every payload the byte 2: a topic none of whose frames decode.
inline constexpr std::string_view kGarbled = "sim/garbled";

// ZG1 glove
// The example device's one stream.
inline constexpr std::string_view kTestSub = "test_sub";
inline constexpr std::string_view kHandSide = "hand_side";
inline constexpr std::string_view kEmfCalibData = "emf_calib_data";
inline constexpr std::string_view kEmfRawData = "emf_raw_data";
inline constexpr std::string_view kEmfSpatialCalibData = "emf_spatial_calib_data";
inline constexpr std::array<std::string_view, 6> kImuRaw = {"imu_raw/palm", "imu_raw/thumb", "imu_raw/index",
                                                            "imu_raw/middle", "imu_raw/ring", "imu_raw/pinky"};
inline constexpr std::string_view kTactile = "tactile";
inline constexpr std::string_view kTactileZones = "tactile_zones";

// Gloves and ZH2 hands: health codes
inline constexpr std::string_view kHmsCodes = "hms_codes";
inline constexpr std::string_view kHmsHistory = "hms_history";

// ZH2 hand
inline constexpr std::string_view kRealtimeStream = "realtime_stream";
inline constexpr std::string_view kJointCommand = "joint_command";
inline constexpr std::string_view kMitParams = "mit_params";
inline constexpr std::string_view kNodeOnline = "node_online";
inline constexpr std::string_view kTactileOnline = "tactile_online";
inline constexpr std::string_view kFlashKvRequest = "flash_log/kv_req";
inline constexpr std::string_view kFlashKvReply = "flash_log/kv_get";
inline constexpr std::string_view kFlashLogHead = "flash_log/head";
inline constexpr std::string_view kFlashLogChunkReq = "flash_log/chunk_req";
inline constexpr std::string_view kFlashLogChunk = "flash_log/chunk";
inline constexpr std::string_view kIpAddress = "ip_address";
inline constexpr std::string_view kUpgradeCount = "upgrade_count";
inline constexpr std::string_view kClearFault = "clear_fault";
inline constexpr std::string_view kEmergencyStop = "emergency_stop";
inline constexpr std::string_view kMotorEnable = "motor_enable";
inline constexpr std::string_view kMotorDisable = "motor_disable";
inline constexpr std::string_view kCommDiagHand = "comm_diag/hand";
inline constexpr std::string_view kControlMode = "control_mode";
inline constexpr std::string_view kEffortLimit = "effort_limit";
// The fingertip tactile modules: one node per finger, named for it.
inline constexpr std::array<std::string_view, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};
inline constexpr std::string_view kTactileQueryStatus = "tactile/tactile_query_status";
inline constexpr std::string_view kTactileState = "tactile/tactile_state";
inline constexpr std::string_view kTactileType = "tactile/tactile_type";
inline constexpr std::string_view kTactileCalibrate = "tactile/tactile_calibrate";

// ZH1 hand
inline constexpr std::string_view kJointStates = "joint/states";
inline constexpr std::string_view kTactileStatus = "tactile/status";
inline constexpr std::string_view kTactilePressure = "tactile/pressure_frame";
inline constexpr std::string_view kTactileDiagnostics = "tactile/diagnostics";

}  // namespace zarn::sim::topic
