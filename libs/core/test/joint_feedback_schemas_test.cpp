// Joint feedback, diagnostic, encoder-calibration and channel-frame types: wire widths, signed
// counts, the shared frame shape and fixed channel arrays.
#include <gtest/gtest.h>

#include <type_traits>

#include "schema_wire_support.hpp"
#include "zarn/core/schemas/encoder_calibration.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/core/schemas/vofa.hpp"

namespace zarn::core::schemas {
namespace joint_feedback_schemas_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

// A varint carries seven bits a byte, lowest first, with the top bit set while more follow. 300 is
// 2 * 128 + 44, so it becomes 0xAC (44 with the top bit) and 0x02.
TEST(JointFeedback, EntryBytesMixWidths) {
  // u8 raw, u32 varint, f32 as four little-endian bytes.
  EXPECT_EQ(postcard(FbMotionEntry{3, 300, 1.0f, -2.0f, 0.5f}),
            join({{0x03, 0xAC, 0x02}, le32(1.0f), le32(-2.0f), le32(0.5f)}));

  RealtimeStreamEntry rt{};
  rt.nid = 1;
  rt.error_code_current = 300;  // the u16 varint after six floats
  EXPECT_EQ(postcard(rt), join({{0x01, 0x00}, zeros(24), {0xAC, 0x02}}));

  // Signed pulse counts are zigzag varints; the single-turn offset beside them is unsigned.
  FbDiagL2_1Entry l21{};
  l21.nid = 1;
  l21.pos_source_active = 2;
  l21.valid_enc1 = 1;
  l21.pos_pulse_raw_enc1 = -1;
  // The largest u32 needs five varint bytes: four hold 28 bits as 0xFF, and the last holds the
  // remaining four as 0x0F. Zigzag coding would give other bytes for a different type, so this
  // shows the field is unsigned.
  l21.theta_pulse_enc1_single_offset = 0xFFFFFFFF;
  l21.pos_pulse_abs_enc1 = -2;
  l21.pos_pulse_raw_enc2 = 1;
  // Zigzag maps n to 2n for n >= 0 and to -2n - 1 below zero. -64 becomes 127 and fits one byte,
  // 0x7F; 64 becomes 128 and needs two, 0x80 0x01. The pair sits on either side of that step.
  l21.pos_pulse_raw_reversed_enc2 = -64;
  l21.pos_pulse_abs_enc2 = 64;
  const Bytes l21_wire = join({{0x01, 0x00, 0x02, 0x01, 0x00},
                               zeros(12),
                               {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x03},
                               zeros(8),
                               {0x02, 0x7F, 0x80, 0x01},
                               zeros(8)});
  EXPECT_EQ(postcard(l21), l21_wire);
  // Reading the bytes back shows that the decoder undoes the zigzag step and keeps the fields in
  // the same order.
  EXPECT_EQ(deserialize_postcard<FbDiagL2_1Entry>(l21_wire), l21);

  JointDiagnosticsEntry jd{};
  // 0x1234 is 4660, or 36 * 128 + 52, which gives 0xB4 and 0x24. The percentage 99 stays one raw
  // byte.
  jd.error_code_current = 0x1234;
  jd.comm_response_rate_pct = 99;
  jd.comm_timeout_total = 128;
  EXPECT_EQ(postcard(jd), join({{0x00, 0x00}, zeros(12), {0xB4, 0x24, 99, 0x80, 0x01}}));
}

TEST(JointFeedback, FramesShareOneShapeButStayDistinctTypes) {
  // These hold at compile time. Frames with the same fields give the same bytes, so comparing wire
  // forms could not show whether two names had become one type.
  static_assert(!std::is_same_v<FbMotionFrame, FbTrackingFrame>);
  static_assert(!std::is_same_v<FbDiagL2_0Frame, FbDiagL3_0Frame>);

  // `num_joints` travels as sent, whatever the length of the list.
  const FbMotionFrame empty{7, 2, {}};
  // The last byte is the list's own count, 0, which is written apart from num_joints, 2.
  EXPECT_EQ(postcard(empty), (Bytes{0x07, 0x02, 0x00}));
  EXPECT_EQ(serialize_json(empty), "{\"seq\":7,\"num_joints\":2,\"joints\":[]}");
  EXPECT_EQ(from_json_text<FbMotionFrame>("{\"seq\":7,\"num_joints\":2,\"joints\":[]}"), empty);

  const FbMotionFrame one{300, 1, {FbMotionEntry{5, 1, 0, 0, 0}}};
  // Sequence number 300, num_joints 1, list count 1, then the entry: nid 5, the value 1 and three
  // zero floats.
  EXPECT_EQ(postcard(one), join({{0xAC, 0x02, 0x01, 0x01, 0x05, 0x01}, zeros(12)}));
  EXPECT_EQ(json_error<FbDiagL2_3Frame>("{\"seq\":1,\"num_joints\":0}"), "missing field `joints`");
  EXPECT_EQ(json_error<FbDiagL2_3Frame>("{\"seq\":1,\"num_joints\":256,\"joints\":[]}"),
            "invalid value: integer `256`, expected u8");

  // The header-carrying frames: the header in place, the summary last.
  RealtimeStreamFrame rt{{1, 2, "h"}, 0, {}};
  // Sequence number 1, timestamp 2, the string as length 1 and 'h', then num_joints 0 and an empty
  // list.
  EXPECT_EQ(postcard(rt), (Bytes{0x01, 0x02, 0x01, 'h', 0x00, 0x00}));
  const JointDiagnosticsFrame diag{};
  const Bytes diag_wire = postcard(diag);
  // An empty header takes three bytes (two zero varints and a zero string length), then come
  // num_joints and the list count. The summary is measured rather than written as a number, so
  // this line holds if its fields change.
  EXPECT_EQ(diag_wire.size(), 3u + 1 + 1 + postcard(Hand2CommSummary{}).size());
  EXPECT_NE(serialize_json(diag).find("\"joints\":[],\"comm\":{\"age_ms\":0,"), std::string::npos);
}

TEST(EncoderCalibration, SignedCountsAndNarrowFlags) {
  // -1 in a signed count is the single zigzag byte 0x01.
  FbDiagL3_0Entry l30{};
  l30.enc1_calib_err_raw = -1;
  l30.enc1_calib_err_wrap = 1;
  l30.pos_pulse_raw_enc1 = -1;
  // -65 becomes 129 in zigzag form, the two bytes 0x81 0x01; -64 would still have fitted one.
  l30.pos_pulse_raw_enc2 = -65;
  l30.enc1_e_theta_valid = 1;
  EXPECT_EQ(postcard(l30), join({{0x00, 0x00, 0x00, 0x00},
                                 zeros(12),
                                 {0x01, 0x02},
                                 zeros(28),
                                 {0x01},
                                 zeros(12),
                                 {0x81, 0x01},
                                 zeros(4),
                                 {0x00, 0x00, 0x01}}));

  // `success` and `enc1_error_code` are single bytes, `system_error_code` a u16 varint.
  const Enc1CalibResult r1{1, 200, 0.5f, -0.5f, -1, 300};
  // The error code 200 would take two bytes as a varint, so the single byte shows that a u8 is
  // written raw.
  const Bytes r1_wire = join({{0x01, 200}, le32(0.5f), le32(-0.5f), {0x01, 0xAC, 0x02}});
  EXPECT_EQ(postcard(r1), r1_wire);
  // The vector adds a count byte and nothing between elements. A default element is twelve zero
  // bytes: two flags, two floats and two one-byte varints.
  EXPECT_EQ(postcard(Enc1CalibResultVec{{r1, Enc1CalibResult{}}}),
            join({{0x02}, r1_wire, {0x00, 0x00}, zeros(8), {0x00, 0x00}}));
  EXPECT_EQ(postcard(Enc2CalibResultVec{{Enc2CalibResult{3, 4, 1.0f, 128}}}),
            join({{0x01, 0x03, 0x04}, le32(1.0f), {0x80, 0x01}}));
  EXPECT_EQ(json_error<Enc1CalibResult>("{\"success\":256,\"enc1_error_code\":0,\"verify_dc_deg\":0,"
                                        "\"verify_ac_deg\":0,\"electrical_zero_offset\":0,\"system_error_code\":0}"),
            "invalid value: integer `256`, expected u8");
}

TEST(EncoderCalibration, ChunkLengthIsNotTiedToItsPayload) {
  // 0x10000 is 4 * 128 * 128, so two empty groups come before the 4: 0x80 0x80 0x04. Likewise 4096
  // is 32 * 128 and gives 0x80 0x20.
  const JointCalibReq req{2, 0x10000, 4096, 256};
  EXPECT_EQ(postcard(req), (Bytes{0x02, 0x80, 0x80, 0x04, 0x80, 0x20, 0x80, 0x02}));

  // len says 64 while the payload holds two bytes. On the wire 0x40 is len and the 0x02 after it
  // is the payload's own count, the one the decoder reads by.
  const JointCalibChunk chunk{0, 3, 1, 7, 0, 64, {0xAA, 0xBB}};
  const Bytes wire = {0x00, 0x03, 0x01, 0x07, 0x00, 0x40, 0x02, 0xAA, 0xBB};
  EXPECT_EQ(postcard(chunk), wire);
  EXPECT_EQ(deserialize_postcard<JointCalibChunk>(wire), chunk);
  EXPECT_EQ(from_json_text<JointCalibChunk>(serialize_json(chunk)), chunk);
  EXPECT_EQ(serialize_json(chunk),
            "{\"status\":0,\"nid\":3,\"kind\":1,\"sid\":7,\"off\":0,\"len\":64,\"payload\":[170,187]}");
  // The payload count is raised to 3 with two bytes left, so decoding runs out of input. len,
  // still 64, plays no part in the failure.
  EXPECT_EQ(wire_error<JointCalibChunk>(Bytes{0x00, 0x03, 0x01, 0x07, 0x00, 0x40, 0x03, 0xAA, 0xBB}),
            "Hit the end of buffer, expected more data");
}

TEST(ChannelFrames, FixedChannelCountsPerWidth) {
  VofaEntry16 e{};
  e.nid = 2;
  e.status_word = 1;
  // Each channel holds its own index, so the first and last four bytes show that the order is kept
  // and no channel is dropped.
  for (std::size_t i = 0; i < e.ch.size(); ++i) e.ch[i] = static_cast<float>(i);
  const Bytes wire = postcard(e);
  ASSERT_EQ(wire.size(), 2u + 64u);  // no count before the channels
  EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 6), le32(0.0f));
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), le32(15.0f));
  EXPECT_EQ(postcard(VofaEntry10{}).size(), 2u + 40u);
  EXPECT_EQ(postcard(VofaEntry20{}).size(), 2u + 80u);

  // Builds an otherwise valid entry with n zero channels, so a failure can come from the channel
  // count alone.
  auto channels = [](int n) {
    std::string s = "{\"nid\":0,\"status_word\":0,\"ch\":[";
    for (int i = 0; i < n; ++i) s += (i ? ",0" : "0");
    return s + "]}";
  };
  EXPECT_EQ(json_error<VofaEntry16>(channels(16)), "(ok)");
  EXPECT_EQ(json_error<VofaEntry16>(channels(10)), "invalid length 10, expected an array of length 16");
  // Too many channels fail differently from too few: after the sixteenth value the text parser
  // wants the closing bracket and finds more text instead.
  EXPECT_EQ(json_error<VofaEntry16>(channels(20)), "trailing characters");
  EXPECT_EQ(json_error<VofaEntry10>(channels(10)), "(ok)");
  EXPECT_EQ(json_error<VofaEntry20>(channels(16)), "invalid length 16, expected an array of length 20");

  // A frame's list of entries can vary in length, so unlike the channels it does have a count: the
  // last byte here.
  EXPECT_EQ(postcard(VofaFrame20{9, 0, {}}), (Bytes{0x09, 0x00, 0x00}));
  EXPECT_EQ(qualified_name<VofaFrame16>(), "zarn_core::schemas::generated::vofa_frame16::VofaFrame16");
  // fields[2] is `ch`, after nid and status_word. The fixed length has to be in the descriptor as
  // well as in the encoded bytes.
  EXPECT_EQ(Codec<VofaEntry16>::descriptor().fields[2].type->length, 16u);
}

}  // namespace
}  // namespace joint_feedback_schemas_test
}  // namespace zarn::core::schemas
