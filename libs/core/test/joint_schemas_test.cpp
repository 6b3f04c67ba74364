// The joint state, command and gain types: 20-slot frames, parallel lists and counts kept as sent.
#include <gtest/gtest.h>

#include <string>

#include "schema_test_support.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"

namespace zarn::core::schemas {
namespace joint_schemas_test {  // its own names in the unity unit it shares
namespace {

using namespace test_support;

// The size of a command frame's wire form after its sequence number, and that number's varint length.
template <class Frame>
void expect_frame_layout(std::size_t slot_bytes) {
  // Names the frame type in a failure, since the same lines run for five types.
  SCOPED_TRACE(qualified_name<Frame>());
  Frame frame{};
  // 300 takes two varint bytes, which is the 2 in the size below. The slots follow with no count:
  // 2 + 20 * 12 = 242 bytes for JointCommandFrame.
  frame.seq = 300;
  const Bytes wire = postcard(frame);
  ASSERT_EQ(wire.size(), 2 + kJointSlots * slot_bytes);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 2), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(deserialize_postcard<Frame>(wire), frame);
}

TEST(JointSchemas, CommandFramesAreASequenceNumberAndTwentySlots) {
  // A slot here is three floats, position, velocity and effort; in the other frames it is one
  // float of four bytes.
  expect_frame_layout<JointCommandFrame>(12);
  expect_frame_layout<PositionCmdFrame>(4);
  expect_frame_layout<VelocityCmdFrame>(4);
  expect_frame_layout<TorqueCmdFrame>(4);
  expect_frame_layout<CurrentCmdFrame>(4);

  PositionCmdFrame position{};
  position.seq = 1;
  // Only the last slot is set, so 1.0f (0x3F800000, lowest byte first) must be the final four
  // bytes. The size is one byte for the sequence number and 80 for the slots.
  position.joints[19].pos_rad_jnt_sv = 1.0f;
  const Bytes wire = postcard(position);
  ASSERT_EQ(wire.size(), 81u);
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), (Bytes{0x00, 0x00, 0x80, 0x3F}));
}

TEST(JointSchemas, NineteenOrTwentyOneSlotsFailJson) {
  const std::string slot = "{\"pos_rad_jnt_sv\":0.5}";
  const auto frame = [&](std::size_t n) { return "{\"seq\":1,\"joints\":" + json_array(slot, n) + "}"; };
  EXPECT_EQ(text_error<PositionCmdFrame>(frame(20)), "(ok)");
  // The text before the first slot is 19 characters, and 19 slots of 22 with 18 commas add 436, so
  // column 456 is the closing bracket. Renaming the field moves this column and the next.
  EXPECT_EQ(text_error<PositionCmdFrame>(frame(19)),
            "invalid length 19, expected an array of length 20 at line 1 column 456");
  EXPECT_EQ(text_error<PositionCmdFrame>(frame(21)), "trailing characters at line 1 column 480");
  EXPECT_EQ(value_error<PositionCmdFrame>(frame(19)), "invalid length 19, expected an array of length 20");
  // The parsed value already knows its length, so too many elements get a message of their own
  // here, where the text parser reports trailing characters.
  EXPECT_EQ(value_error<PositionCmdFrame>(frame(21)), "invalid length 21, expected fewer elements in array");
  const std::string command = "{\"position\":0,\"velocity\":0,\"effort\":0}";
  EXPECT_EQ(value_error<JointCommandFrame>("{\"seq\":1,\"joints\":" + json_array(command, 19) + "}"),
            "invalid length 19, expected an array of length 20");
  EXPECT_EQ(value_error<JointCommandFrame>("{\"seq\":1,\"joints\":" + json_array(command, 20) + "}"), "(ok)");
}

TEST(JointSchemas, TorqueAndCurrentCommandsEncodeIdentically) {
  // 1.5f is 0x3FC00000, lowest byte first.
  const Bytes golden = {0x00, 0x00, 0xC0, 0x3F};
  EXPECT_EQ(postcard(TorqueCmd{1.5f}), golden);
  EXPECT_EQ(postcard(CurrentCmd{1.5f}), golden);
  EXPECT_EQ(serialize_json(TorqueCmd{1.5f}), serialize_json(CurrentCmd{1.5f}));
  // As bytes and JSON are equal, the schema id is what tells a torque from a current, so the two
  // types must not share one.
  EXPECT_NE(*schema_id_of<TorqueCmd>(), *schema_id_of<CurrentCmd>());
}

TEST(JointSchemas, JointCountIsCarriedAsSent) {
  const JointEntry entry{3, 1, 0, 0, 0, 0, 0, 128};
  const Bytes e = postcard(entry);
  // Two one-byte values, five floats, and 128 as a two-byte varint.
  ASSERT_EQ(e.size(), 2u + 5 * 4 + 2);
  EXPECT_EQ(Bytes(e.end() - 2, e.end()), (Bytes{0x80, 0x01}));

  // Five joints claimed, one present: both kept.
  const JointState state{9, 5, {entry}};
  Bytes expected = {0x09, 0x05, 0x01};
  expected.insert(expected.end(), e.begin(), e.end());
  EXPECT_EQ(postcard(state), expected);
  EXPECT_EQ(deserialize_postcard<JointState>(expected), state);
  EXPECT_EQ(from_json_text<JointState>(serialize_json(state))->num_joints, 5);

  const JointStateFrame frame{{}, 0, {{1, 0.5f, 0, 0}, {2, 0, 0, 0}}};
  // Three bytes of empty header, num_joints, the list count, then 13 bytes an entry: a one-byte id
  // and three floats. num_joints is 0 beside two entries, and the round trip below keeps it.
  EXPECT_EQ(postcard(frame).size(), 3u + 1 + 1 + 2 * 13);
  EXPECT_EQ(from_json_value<JointStateFrame>(to_json_value(frame)), frame);
}

TEST(JointSchemas, ParallelListsOfDifferentLengthsRoundTrip) {
  const HandJointStates states{{}, {1, 2, 3}, {}, {4}};
  const Bytes wire = postcard(states);
  // Each list has its own count byte and eight-byte elements: three values take 1 + 24, the empty
  // list 1 and the single value 1 + 8, after the three-byte empty header.
  ASSERT_EQ(wire.size(), 3u + 1 + 24 + 1 + 1 + 8);
  EXPECT_EQ(deserialize_postcard<HandJointStates>(wire), states);
  EXPECT_EQ(from_json_text<HandJointStates>(serialize_json(states)), states);

  const HandJointCommand command{2, {1}, {1, 2}, {}};
  EXPECT_EQ(serialize_json(command), "{\"seq\":2,\"position\":[1.0],\"velocity\":[1.0,2.0],\"effort\":[]}");
  EXPECT_EQ(deserialize_postcard<HandJointCommand>(postcard(command)), command);
}

TEST(JointSchemas, ParameterVectors) {
  // The vector puts a count of 1 before the pair; the bare MitParam on the next line is the same
  // eight bytes without it.
  EXPECT_EQ(postcard(MitParams{{{1, 2}}}), (Bytes{0x01, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}));
  EXPECT_EQ(postcard(MitParam{1, 2}), (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}));
  EXPECT_EQ(postcard(ControlModeVec{{0, 3}}), (Bytes{0x02, 0x00, 0x03}));
  EXPECT_EQ(postcard(EffortLimitVec{{2}}), (Bytes{0x01, 0x00, 0x00, 0x00, 0x40}));
  // A mode is a u8, so 256 is the first value refused, and the message gives the index of the bad
  // element.
  EXPECT_EQ(value_error<ControlModeVec>("{\"joints\":[256]}"),
            "invalid value: number `256` at `joints[0]`, expected u8 (an integer from 0 to 255)");
  EXPECT_EQ(serialize_json(MitParams{{{1, 2}}}), "{\"joints\":[{\"kp\":1.0,\"kd\":2.0}]}");
}

}  // namespace
}  // namespace joint_schemas_test
}  // namespace zarn::core::schemas
