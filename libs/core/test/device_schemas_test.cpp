// Device information, health-code, communication-diagnostics, stream-rate and fingertip types, and
// the ids and type paths of every family of feedback, diagnostics, device and telemetry types.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "schema_wire_support.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {
namespace device_schemas_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

// Pins the wire form byte by byte, so reordering or resizing a field shows up here. Varints carry
// seven bits per byte, lowest first, with the high bit set while more follow: 2026 is 15 * 128 +
// 106, giving 0x6A | 0x80 = 0xEA and then 0x0F.
TEST(DeviceInfo, GoldenBytes) {
  // A u16 year takes two varint bytes, month and day one raw byte each.
  EXPECT_EQ(postcard(ProductionInfo{0x0483, "ZH2", 2026, 5, 17, 1, 300}),
            (Bytes{0x83, 0x09, 0x03, 'Z', 'H', '2', 0xEA, 0x0F, 0x05, 0x11, 0x01, 0xAC, 0x02}));
  // 255 stays a single 0xFF because these fields are raw bytes; as a varint it would need 0xFF
  // 0x01.
  EXPECT_EQ(postcard(HwVersion{2, 7, 255}), (Bytes{0x02, 0x07, 0xFF}));
  EXPECT_EQ(postcard(FactoryEntryInfo{300, 1}), (Bytes{0xAC, 0x02, 0x01}));
  // A list is written as its count and then its elements, so the third byte, 0x01, announces one
  // entry, whose 300 takes two bytes.
  EXPECT_EQ(postcard(UpgradeCount{1, 2, {{0, 5, 300, 1}}}), (Bytes{0x01, 0x02, 0x01, 0x00, 0x05, 0xAC, 0x02, 0x01}));
  EXPECT_EQ(postcard(DeviceLog{300, {1, 2}}), (Bytes{0xAC, 0x02, 0x02, 0x01, 0x02}));
  EXPECT_EQ(postcard(ErrorStatus{1, 2, 3, 300}), (Bytes{0x01, 0x02, 0x03, 0xAC, 0x02}));
  // 0x1234 is a varint (0xB4 0x24), but the 0x80 after it is a raw byte: a varint 128 would add a
  // 0x01 and make the record one byte longer.
  EXPECT_EQ(postcard(ErrorLog{{ErrorLogEntry{0x1234, 0x80, 1, 2}}}), (Bytes{0x01, 0xB4, 0x24, 0x80, 0x01, 0x02}));
  // Both larger values are varints: 257 is 2 * 128 + 1, giving 0x81 0x02, and 1000 is 7 * 128 +
  // 104, giving 0xE8 0x07.
  EXPECT_EQ(postcard(HmsErrorInject{3, 0x0101, 1000}), (Bytes{0x03, 0x81, 0x02, 0xE8, 0x07}));
  EXPECT_EQ(postcard(HmsErrorClear{3, 0x0101}), (Bytes{0x03, 0x81, 0x02}));
  // Three scalars come first, then the count of one and the entry's seven fields, with the boolean
  // written as 0x01.
  EXPECT_EQ(postcard(HmsErrorHistory{1, 2, 3, {HmsErrorHistoryEntry{4, 5, true, 6, 7, 8, 9}}}),
            (Bytes{0x01, 0x02, 0x03, 0x01, 0x04, 0x05, 0x01, 0x06, 0x07, 0x08, 0x09}));
}

// Covers a snapshot with no faults in both encodings and both directions, then one in which some
// lists are filled.
TEST(DeviceInfo, HealthSnapshots) {
  // The 13 zero bytes are three for the header (two numbers and the length of an empty frame id)
  // and one for each of the ten remaining fields, where an empty list costs just its zero count.
  const HmsCodesFrame healthy{};
  EXPECT_EQ(postcard(healthy), zeros(13));
  EXPECT_EQ(deserialize_postcard<HmsCodesFrame>(zeros(13)), healthy);
  const std::string healthy_json =
      "{\"header\":{\"seq\":0,\"timestamp_us\":0,\"frame_id\":\"\"},\"power_on_total_s\":0,\"power_on_s\":0,"
      "\"fault_free_sec\":0,\"fault_rising\":false,\"last_fall_s\":0,\"codes\":[],\"missed\":0,"
      "\"before_power_off\":[],\"truncated_components\":[],\"before_power_off_missed\":0}";
  // The text is compared as a whole, so key order and the writing of empty lists as [] are part of
  // what is pinned.
  EXPECT_EQ(serialize_json(healthy), healthy_json);
  EXPECT_EQ(from_json_text<HmsCodesFrame>(healthy_json), healthy);

  // Three zero header bytes come first, then 3600 as 28 * 128 + 16, which is 0x90 0x1C. Further
  // on, 0x01 0x02 0xB4 0x24 is one code with its component and number, and the 0x00 after the
  // missed count is the empty before_power_off list standing between the two filled ones.
  HmsCodesFrame faulty{};
  faulty.power_on_total_s = 3600;
  faulty.fault_rising = true;
  faulty.codes = {{2, 0x1234}};
  faulty.missed = 1;
  faulty.truncated_components = {3};
  EXPECT_EQ(postcard(faulty), (Bytes{0x00, 0x00, 0x00, 0x90, 0x1C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x02, 0xB4, 0x24, 0x01,
                                     0x00, 0x01, 0x03, 0x00}));
}

// The flag has to be a real boolean in both encodings: JSON does not convert 1, "true" or null,
// and postcard takes no byte other than 0 or 1.
TEST(DeviceInfo, HistoryActiveIsABoolean) {
  const std::string rest = ",\"count\":0,\"first_active_us\":0,\"last_active_us\":0,\"last_cleared_us\":0}";
  const std::string head = "{\"component_id\":1,\"code\":2,\"active\":";
  // The accepted case shows that the text around the flag is valid, so the failures below come
  // from the flag's value.
  EXPECT_EQ(json_error<HmsErrorHistoryEntry>(head + "true" + rest), "(ok)");
  EXPECT_EQ(json_error<HmsErrorHistoryEntry>(head + "1" + rest), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(json_error<HmsErrorHistoryEntry>(head + "\"true\"" + rest),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(json_error<HmsErrorHistoryEntry>(head + "null" + rest), "invalid type: null, expected a boolean");

  // Component 1 and code 2 take one varint byte each, which puts the flag at index 2.
  Bytes wire = postcard(HmsErrorHistoryEntry{1, 2, true, 0, 0, 0, 0});
  EXPECT_EQ(wire[2], 0x01);
  wire[2] = 0x02;
  auto bad = deserialize_postcard<HmsErrorHistoryEntry>(wire);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, PostcardErrorKind::DeserializeBadBool);
  // The offset names the offending byte itself, not the position after it.
  EXPECT_EQ(bad.error().offset, 2u);
}

// The arrays have a fixed length, so no count precedes them on the wire. With defaults, each
// number takes one byte: 12 + 20 + 40 = 72 per finger and 360 for the hand.
TEST(CommDiagnostics, FiveSlotsWithoutCounts) {
  // Per finger: 12 scalars, then five 4-byte transfer slots and five 8-byte node slots.
  EXPECT_EQ(postcard(FingerCommunicationDiagnostics{}).size(), 12u + 5 * 4 + 5 * 8);
  EXPECT_EQ(postcard(HandCommunicationDiagnostics{}), zeros(5 * 72));

  // The lambda below repeats this finger's JSON n times, so the documents differ in nothing but
  // the array's length.
  const std::string finger = serialize_json(FingerCommunicationDiagnostics{});
  auto fingers = [&](int n) {
    std::string s = "{\"fingers\":[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + finger;
    return s + "]}";
  };
  EXPECT_EQ(from_json_text<HandCommunicationDiagnostics>(fingers(5)), HandCommunicationDiagnostics{});
  EXPECT_EQ(json_error<HandCommunicationDiagnostics>(fingers(4)), "invalid length 4, expected an array of length 5");
  // The reader stops after the fifth element and expects the closing bracket, so a sixth is
  // reported as trailing text and not as a wrong length.
  EXPECT_EQ(json_error<HandCommunicationDiagnostics>(fingers(6)), "trailing characters");
  const std::string stats = serialize_json(TransferStats{});
  // Cuts the first slot out by replacing the key, that slot and the comma after it with the key
  // alone. The extra 1 in the length is the comma; left behind, it would make the JSON malformed
  // and hide the length error.
  std::string four_slots = finger;
  four_slots.replace(four_slots.find("\"transfer_stats\":["),
                     std::string("\"transfer_stats\":[").size() + stats.size() + 1, "\"transfer_stats\":[");
  EXPECT_EQ(json_error<FingerCommunicationDiagnostics>(four_slots), "invalid length 4, expected an array of length 5");

  // Five response rates as single bytes, five time-out totals as varints.
  Hand2CommSummary s{};
  // The values are picked to show field widths: 300 takes two varint bytes, 65535 takes three
  // (0xFF 0xFF 0x03), and 128 in the totals takes two (0x80 0x01), while each rate of 100 takes
  // one.
  s.age_ms = 300;
  s.tactile_online_mask = 0x1F;
  s.e2e_window_loss_x100 = 65535;
  s.tactile_response_rate_pct = {100, 100, 100, 100, 100};
  s.tactile_timeout_total = {0, 128, 0, 0, 0};
  s.sdk_dropped = 1;
  EXPECT_EQ(postcard(s), (Bytes{0xAC, 0x02, 0x1F, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00,
                                0x00, 100,  100,  100,  100,  100,  0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x01}));
  // Starts from a valid document and changes a single value, so the error can be traced to that
  // field: a u16 field refuses a fraction instead of rounding it.
  std::string json = serialize_json(Hand2CommSummary{});
  const auto at = json.find("\"e2e_window_loss_x100\":0");
  json.replace(at, std::string("\"e2e_window_loss_x100\":0").size(), "\"e2e_window_loss_x100\":1.5");
  EXPECT_EQ(json_error<Hand2CommSummary>(json), "invalid type: floating point `1.5`, expected u16");

  // Of the eight values just the last exceeds 127, so it alone needs a second byte.
  EXPECT_EQ(postcard(JointCpuLoadIsrPct{1, 2, 3, 4, 5, 6, 7, 1000}),
            (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xE8, 0x07}));
}

// Rates are u16 in both types: one to three varint bytes on the wire, whole numbers in JSON.
TEST(StreamRate, WholeHertzUpTo65535) {
  EXPECT_EQ(postcard(RateRequest{"/a", 65535}), (Bytes{0x02, '/', 'a', 0xFF, 0xFF, 0x03}));
  EXPECT_EQ(json_error<RateRequest>("{\"path\":\"/a\",\"hz\":65535}"), "(ok)");
  // The two refusals differ in kind: 65536 is an integer outside the range, an invalid value,
  // while 2.5 is a number of the wrong type.
  EXPECT_EQ(json_error<RateRequest>("{\"path\":\"/a\",\"hz\":65536}"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(json_error<RateRequest>("{\"path\":\"/a\",\"hz\":2.5}"),
            "invalid type: floating point `2.5`, expected u16");
  // An empty list still writes its zero count, so the message is one byte long and not empty.
  EXPECT_EQ(postcard(RateCapabilities{}), (Bytes{0x00}));
  EXPECT_EQ(serialize_json(RateCapabilities{}), "{\"entries\":[]}");
  // Each path is its length and then its characters. 100 fits in one byte (0x64), while 400 is 3 *
  // 128 + 16 and becomes 0x90 0x03.
  const RateCapabilities caps{{{"tactile", 100}, {"imu", 400}}};
  EXPECT_EQ(postcard(caps),
            (Bytes{0x02, 0x07, 't', 'a', 'c', 't', 'i', 'l', 'e', 0x64, 0x03, 'i', 'm', 'u', 0x90, 0x03}));
  EXPECT_EQ(serialize_json(caps),
            "{\"entries\":[{\"path\":\"tactile\",\"native_hz\":100},{\"path\":\"imu\",\"native_hz\":400}]}");
}

// The 32-bit digest is a varint of five bytes, more than its fixed width, whereas the float rate
// is always four raw little-endian bytes.
TEST(Fingertip, GoldenBytesAndSixteenBitOffsets) {
  EXPECT_EQ(
      postcard(FingertipSensorInfo{{1, 2, "f"}, 0xDEADBEEF, "m", 300, 100.0f, "x"}),
      join({{0x01, 0x02, 0x01, 'f', 0xEF, 0xFD, 0xB6, 0xF5, 0x0D, 0x01, 'm', 0xAC, 0x02}, le32(100.0f), {0x01, 'x'}}));
  // The default header gives three zeros, then come the 7, the count of two and the data bytes
  // unchanged.
  EXPECT_EQ(postcard(FingertipSensorData{{}, 7, {9, 8}}), (Bytes{0x00, 0x00, 0x00, 0x07, 0x02, 0x09, 0x08}));
  EXPECT_EQ(postcard(FingertipInfoReq{1, 65535}), (Bytes{0x01, 0xFF, 0xFF, 0x03}));
  EXPECT_EQ(json_error<FingertipInfoReq>("{\"finger\":1,\"offset\":65536}"),
            "invalid value: integer `65536`, expected u16");
  // A chunk without data is a valid message: finger, offset and total are followed by a zero
  // count.
  const FingertipInfoChunk empty{2, 0, 10, {}};
  EXPECT_EQ(postcard(empty), (Bytes{0x02, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(from_json_text<FingertipInfoChunk>("{\"finger\":2,\"offset\":0,\"total\":10,\"chunk\":[]}"), empty);
  // Here rate_hz is a float and takes 12.5, unlike the whole hz of a RateRequest.
  EXPECT_EQ(json_error<FingertipSensorInfo>("{\"header\":{\"seq\":0,\"timestamp_us\":0,\"frame_id\":\"\"},"
                                            "\"digest\":0,\"model\":\"\",\"device_type\":0,\"rate_hz\":12.5,"
                                            "\"format\":\"\"}"),
            "(ok)");
}

// Every id of these families resolves to the type that declares it, under the type path of its module.
TEST(FamilyIds, ResolveToTheirTypePaths) {
  // One row pairs an id with its path, either in full or relative to the prefix g below.
  struct Case {
    SchemaId id;
    std::string_view path;
  };
  constexpr std::string_view g = "zarn_core::schemas::generated::";
  // The order of the rows matters: the position check further down walks them and expects
  // ascending places, apart from the five hand-written ids it skips.
  const Case cases[] = {
      {263, "zarn_core::schemas::upgrade::UpgradeDataRequest"},
      {264, "zarn_core::schemas::upgrade::UpgradeStatusResponse"},
      {265, "zarn_core::schemas::upgrade::UpgradeControlRequest"},
      {267, "device_log::DeviceLog"},
      {276, "enc1_calib_result::Enc1CalibResult"},
      {279, "enc2_calib_result::Enc2CalibResult"},
      {282, "hand_communication_diagnostics::HandCommunicationDiagnostics"},
      {283, "hw_version::HwVersion"},
      {284, "enc1_calib_result_vec::Enc1CalibResultVec"},
      {287, "enc2_calib_result_vec::Enc2CalibResultVec"},
      {288, "fb_motion_entry::FbMotionEntry"},
      {289, "fb_motion_frame::FbMotionFrame"},
      {290, "realtime_stream_entry::RealtimeStreamEntry"},
      {291, "realtime_stream_frame::RealtimeStreamFrame"},
      {292, "fb_tracking_entry::FbTrackingEntry"},
      {293, "fb_tracking_frame::FbTrackingFrame"},
      {294, "fb_diag_l2_0entry::FbDiagL2_0Entry"},
      {295, "fb_diag_l2_0frame::FbDiagL2_0Frame"},
      {296, "fb_diag_l2_1entry::FbDiagL2_1Entry"},
      {297, "fb_diag_l2_1frame::FbDiagL2_1Frame"},
      {298, "fb_diag_l2_2entry::FbDiagL2_2Entry"},
      {299, "fb_diag_l2_2frame::FbDiagL2_2Frame"},
      {300, "fb_diag_l2_3entry::FbDiagL2_3Entry"},
      {301, "fb_diag_l2_3frame::FbDiagL2_3Frame"},
      {302, "fb_diag_l3_0entry::FbDiagL3_0Entry"},
      {303, "fb_diag_l3_0frame::FbDiagL3_0Frame"},
      {304, "fb_diag_l3_1entry::FbDiagL3_1Entry"},
      {305, "fb_diag_l3_1frame::FbDiagL3_1Frame"},
      {306, "fb_diag_l3_2entry::FbDiagL3_2Entry"},
      {307, "fb_diag_l3_2frame::FbDiagL3_2Frame"},
      {308, "vofa_entry10::VofaEntry10"},
      {309, "vofa_frame10::VofaFrame10"},
      {310, "vofa_entry16::VofaEntry16"},
      {311, "vofa_frame16::VofaFrame16"},
      {312, "vofa_entry20::VofaEntry20"},
      {313, "vofa_frame20::VofaFrame20"},
      {326, "error_status::ErrorStatus"},
      {327, "error_log::ErrorLog"},
      {328, "error_log_entry::ErrorLogEntry"},
      {331, "joint_diagnostics_entry::JointDiagnosticsEntry"},
      {332, "joint_diagnostics_frame::JointDiagnosticsFrame"},
      {333, "factory_entry_info::FactoryEntryInfo"},
      {334, "fingertip_sensor_info::FingertipSensorInfo"},
      {335, "fingertip_sensor_data::FingertipSensorData"},
      {336, "fingertip_info_req::FingertipInfoReq"},
      {337, "fingertip_info_chunk::FingertipInfoChunk"},
      {338, "hand2_comm_summary::Hand2CommSummary"},
      {339, "upgrade_count::UpgradeCount"},
      {342, "joint_calib_req::JointCalibReq"},
      {343, "joint_calib_chunk::JointCalibChunk"},
      {344, "zarn_core::schemas::telemetry::SubRecord"},
      {345, "zarn_core::schemas::telemetry::FaultEdge"},
      {346, "hms_codes_frame::HmsCodesFrame"},
      {547, "rate_capabilities::RateCapabilities"},
      {548, "rate_request::RateRequest"},
      {549, "production_info::ProductionInfo"},
      {550, "joint_cpu_load_isr_pct::JointCpuLoadIsrPct"},
      {551, "hms_error_inject::HmsErrorInject"},
      {552, "hms_error_history::HmsErrorHistory"},
      {553, "hms_error_clear::HmsErrorClear"},
      {554, "load_spectrum_snapshot_req::LoadSpectrumSnapshotReq"},
      {555, "load_spectrum_snapshot_chunk::LoadSpectrumSnapshotChunk"},
      {556, "load_spectrum_snapshot_head::LoadSpectrumSnapshotHead"},
  };
  for (const Case& c : cases) {
    // A row that starts with zarn_core:: is taken as it stands; the others get the prefix, so 267
    // becomes zarn_core::schemas::generated::device_log::DeviceLog.
    const std::string expected =
        c.path.starts_with("zarn_core::") ? std::string(c.path) : std::string(g) + std::string(c.path);
    // The id is a run-time value, so visit_schema hands the matching type to the generic lambda as
    // a std::type_identity, which carries T without constructing one. An empty result means that
    // the id has no type.
    auto path = visit_schema(c.id, []<class T>(std::type_identity<T>) { return qualified_name<T>(); });
    ASSERT_TRUE(path.has_value()) << c.id;
    EXPECT_EQ(*path, expected) << c.id;
    // The bare name is the last part of the path.
    auto name = visit_schema(c.id, []<class T>(std::type_identity<T>) { return Codec<T>::descriptor().schema_name; });
    // The leading colons force a match on the whole last part; without them a descriptor named
    // Frame would pass for HmsCodesFrame.
    EXPECT_TRUE(expected.ends_with("::" + *name)) << c.id;
  }

  // The list keeps the fixed order: ascending from 256 to 556 without the five hand-written ids,
  // which follow 556 in the order 263, 264, 265, 344, 345, then the host-computed ids.
  const auto at = [](SchemaId id) {
    for (std::size_t i = 0; i < ALL_SCHEMA_IDS.size(); ++i) {
      if (ALL_SCHEMA_IDS[i] == id) return i;
    }
    // An absent id gives the list's size, which is past each valid index, so the next id compared
    // in the loops below cannot come after it and the check fails.
    return ALL_SCHEMA_IDS.size();
  };
  // Id 21 is the starting mark: the first family id checked, 267, has to stand somewhere after it.
  std::size_t previous = at(21);
  for (const Case& c : cases) {
    if (c.id == 263 || c.id == 264 || c.id == 265 || c.id == 344 || c.id == 345) continue;
    // Later is enough here, adjacent is not required, because the rows leave gaps such as the one
    // from 267 to 276.
    EXPECT_GT(at(c.id), previous) << c.id;
    previous = at(c.id);
  }
  // These five must be adjacent. After the loop above, previous is the place of 556, so 263 has to
  // come directly behind it.
  for (SchemaId id : {263, 264, 265, 344, 345}) {
    EXPECT_EQ(at(id), previous + 1) << id;
    previous = at(id);
  }
  EXPECT_LT(previous, at(0x9001));
}

}  // namespace
}  // namespace device_schemas_test
}  // namespace zarn::core::schemas
