// The payload codec pair: the bytes of each encoding, the bare errors and their DEBUG records and the
// type names that the records carry (the round trip of every payload type: payload_round_trip_test.cpp).
#include "zarn/client/stream/payload_codec.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/conversion_table.hpp"
#include "zarn/core/schemas/registry.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::client {
namespace {

namespace log = rt::log;
namespace schemas = core::schemas;
using Bytes = std::vector<std::uint8_t>;

// The log target that every record check below filters on.
constexpr std::string_view kTarget = "zarn_client::stream";
constexpr auto kPostcard = PayloadEncoding::Postcard;
constexpr auto kJson = PayloadEncoding::Json;
constexpr auto kLe = PayloadEncoding::LeBytes;

// Copies the characters alone, with no terminating zero, so the result can be compared with
// encoder output.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes any expected type, because encoding yields bytes and decoding yields the payload type. The
// error is read only when there is no value, so a success simply gives false.
bool is_serialize_error(const auto& r) { return !r && r.error().kind == ClientError::Kind::SerializeError; }
bool is_deserialize_error(const auto& r) { return !r && r.error().kind == ClientError::Kind::DeserializeError; }

TEST(StreamPayloadEncode, PostcardIsExactlyTheBytesWrittenAndBoundedByTheScratchBuffer) {
  log::Capture cap;
  // The type is spelled out because a bare 5 would be encoded as an int.
  EXPECT_EQ(encode_stream_payload<std::uint16_t>(5, kPostcard).value(), Bytes{0x05});
  EXPECT_EQ(encode_stream_payload(Bytes{1, 2, 3}, kPostcard).value(), (Bytes{0x03, 0x01, 0x02, 0x03}));

  // Two length bytes and 4094 data bytes fill the 4096-byte scratch buffer exactly; one more does not fit.
  const auto full = encode_stream_payload(Bytes(4094, 0xAB), kPostcard);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 4096u);
  // The length 4094 as a varint: the low seven bits are 0x7E, with the continuation bit 0xFE, and
  // 4094 >> 7 is 31, or 0x1F.
  EXPECT_EQ((*full)[0], 0xFE);
  EXPECT_EQ((*full)[1], 0x1F);
  EXPECT_TRUE(is_serialize_error(encode_stream_payload(Bytes(4095, 0xAB), kPostcard)));
  EXPECT_EQ(encode_stream_payload(Bytes(4095, 0), kPostcard).error().to_string(), "Serialize error");
  EXPECT_TRUE(cap.records().empty());  // postcard failures leave no record
}

TEST(StreamPayloadEncode, JsonIsTheCompactText) {
  EXPECT_EQ(encode_stream_payload(1.5, kJson).value(), text_bytes("1.5"));
  // JSON has no way to write NaN, so it goes out as null and is not an error.
  EXPECT_EQ(encode_stream_payload(std::numeric_limits<double>::quiet_NaN(), kJson).value(), text_bytes("null"));
  EXPECT_EQ(encode_stream_payload(std::string("ab"), kJson).value(), (Bytes{0x22, 0x61, 0x62, 0x22}));
  EXPECT_EQ(encode_stream_payload(true, kJson).value(), text_bytes("true"));
  schemas::TactileFrame frame;
  // Both values are exact in binary, so the comparison after the round trip needs no tolerance.
  frame.data = {1.0f, 0.5f};
  const auto text = encode_stream_payload(frame, kJson).value();
  EXPECT_EQ(std::string(text.begin(), text.end()).find_first_of(" \n"), std::string::npos);
  EXPECT_EQ(decode_stream_payload<schemas::TactileFrame>(text, kJson).value(), frame);
}

TEST(StreamPayloadEncode, LeBytesOnlyForByteSequences) {
  log::Capture cap;
  // An empty sequence is a valid payload of no bytes, since this encoding adds no length prefix.
  EXPECT_EQ(encode_stream_payload(Bytes{}, kLe).value(), Bytes{});
  EXPECT_EQ(encode_stream_payload(Bytes{1, 2, 3}, kLe).value(), (Bytes{1, 2, 3}));
  // Codes outside the named encodings take the raw byte path too, so they work for byte sequences
  // and fail for other types.
  EXPECT_EQ(encode_stream_payload(Bytes{9}, static_cast<PayloadEncoding>(200)).value(), Bytes{9});  // any other code

  EXPECT_TRUE(is_serialize_error(encode_stream_payload(1.0f, kLe)));
  // The returned error says only that serializing failed; the type and the reason are found in the
  // DEBUG record alone.
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "LE bytes serialize error: f32 does not support le_bytes serialization"), 1u);
  EXPECT_TRUE(is_serialize_error(encode_stream_payload(schemas::JointCommandFrame{}, kLe)));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                           "LE bytes serialize error: zarn_core::schemas::generated::joint_command_frame::"
                           "JointCommandFrame does not support le_bytes serialization"));
}

TEST(StreamPayloadDecode, PostcardReadsFromTheFirstByteAndFailsSilently) {
  log::Capture cap;
  EXPECT_TRUE(is_deserialize_error(decode_stream_payload<std::uint8_t>(Bytes{}, kPostcard)));
  EXPECT_EQ(decode_stream_payload<std::uint8_t>(Bytes{}, kPostcard).error().to_string(), "Deserialize error");
  // A postcard bool is 0 or 1; any other byte is an error, not true.
  EXPECT_TRUE(is_deserialize_error(decode_stream_payload<bool>(Bytes{2}, kPostcard)));
  EXPECT_TRUE(cap.records().empty());
  // 0x05 has no continuation bit, so the value ends there and the two bytes behind it are ignored
  // without an error.
  EXPECT_EQ(decode_stream_payload<std::uint16_t>(Bytes{0x05, 0xFF, 0xFF}, kPostcard).value(), 5);
  // JSON text under code 0 is read as postcard: the leading '5' (0x35) is the value.
  EXPECT_EQ(decode_stream_payload<std::uint8_t>(text_bytes("5"), kPostcard).value(), 0x35);
}

TEST(StreamPayloadDecode, JsonTakesOneDocument) {
  log::Capture cap;
  // White space before or after the document is accepted; anything else behind it is an error,
  // unlike the trailing bytes in postcard.
  EXPECT_EQ(decode_stream_payload<std::uint8_t>(text_bytes("5  \n"), kJson).value(), 5);
  EXPECT_EQ(decode_stream_payload<std::uint8_t>(text_bytes(" 5"), kJson).value(), 5);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(is_deserialize_error(decode_stream_payload<std::uint8_t>(text_bytes("5 x"), kJson)));
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "JSON deserialize error: trailing characters"), 1u);
  // Valid JSON, but one more than a uint8_t can hold: the value is refused, not wrapped to 0.
  EXPECT_TRUE(is_deserialize_error(decode_stream_payload<std::uint8_t>(text_bytes("256"), kJson)));
  EXPECT_TRUE(is_deserialize_error(decode_stream_payload<std::uint8_t>(Bytes{}, kJson)));
  // The text is only the common beginning of the messages, so it matches all three failures: the
  // trailing x, the 256 and the empty input.
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget, "JSON deserialize error: "), 3u);
}

TEST(StreamPayloadDecode, LeBytesOnlyForByteSequences) {
  log::Capture cap;
  EXPECT_EQ(decode_stream_payload<Bytes>(Bytes{}, kLe).value(), Bytes{});
  EXPECT_EQ(decode_stream_payload<Bytes>(Bytes{1, 2, 3}, kLe).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(decode_stream_payload<Bytes>(Bytes{7}, static_cast<PayloadEncoding>(3)).value(), Bytes{7});
  EXPECT_TRUE(cap.records().empty());

  // These four bytes are 1.0f in little-endian order, yet they are refused: the target type
  // decides, not the length or content of the data.
  EXPECT_TRUE(is_deserialize_error(decode_stream_payload<float>(Bytes{0, 0, 0x80, 0x3F}, kLe)));
  EXPECT_EQ(cap.count(log::Level::Debug, kTarget,
                      "LE bytes deserialize error: f32 does not support le_bytes deserialization"),
            1u);
  EXPECT_TRUE(is_deserialize_error(decode_stream_payload<schemas::TactileFrame>(Bytes{1}, kLe)));
  EXPECT_TRUE(cap.contains(log::Level::Debug, kTarget,
                           "LE bytes deserialize error: zarn_core::schemas::generated::tactile_frame::TactileFrame "
                           "does not support le_bytes deserialization"));
}

// The module of a type path: the type name in lower case, with '_' before every capital that
// follows a lower-case letter or a digit, unless the digit ends a run of digits that follows '_'.
std::string module_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The character functions are undefined for negative values, which a plain char may have,
    // hence the cast.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // The first letter never gets an underscore in front, so TactileFrame does not become
    // _tactile_frame.
    if (std::isupper(c) && i > 0) {
      const unsigned char prev = static_cast<unsigned char>(name[i - 1]);
      // A capital after another capital is not split off, so a run of capitals stays one word.
      bool split = std::islower(prev) || std::isdigit(prev);
      if (std::isdigit(prev)) {
        std::size_t j = i - 1;
        while (j > 0 && std::isdigit(static_cast<unsigned char>(name[j - 1]))) --j;
        // j is now the first digit of the run. In L2_0Entry the run "0" follows '_', so E is not
        // split off and the result is l2_0entry. In Hand2Comm the run "2" follows a letter, so the
        // result is hand2_comm.
        if (j > 0 && name[j - 1] == '_') split = false;
      }
      if (split) out += '_';
    }
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

TEST(StreamPayloadTypeNames, ModuleRule) {
  // Covers both sides of the digit rule, and digits at the end of a name, which get no underscore
  // in front.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"EmfPoseArray", "emf_pose_array"},   {"Hand2CommSummary", "hand2_comm_summary"},
      {"FbDiagL2_0Entry", "fb_diag_l2_0entry"}, {"TactileFrame", "tactile_frame"},
      {"VofaEntry10", "vofa_entry10"},       {"HwVersion", "hw_version"},
  };
  for (const auto& [name, module] : cases) EXPECT_EQ(module_name(name), module) << name;
}

// Every record of the conversion table names itself by the rule; primitives by their short names.
TEST(StreamPayloadTypeNames, EveryPayloadTypeNamesItselfByTheRule) {
  // Counted so that the test cannot pass by visiting no types, or fewer than the table holds.
  std::size_t records = 0;
  // The type arrives inside an empty type_identity, so no payload object has to be built for it.
  schemas::for_each_schema_type([&]<class T>(std::type_identity<T>) {
    // Decided at compile time, so the body is not instantiated for types that fail the condition.
    if constexpr (schemas::ConvertiblePayload<T> && schemas::RecordType<T>) {
      const std::string_view name = schemas::Schema<T>::info.name;
      EXPECT_EQ(schemas::qualified_name<T>(),
                "zarn_core::schemas::generated::" + module_name(name) + "::" + std::string(name));
      ++records;
    }
  });
  EXPECT_EQ(records, schemas::CONVERTIBLE_SCHEMA_COUNT - 17);  // all but ids 1-12 and 17-21
  EXPECT_EQ(schemas::qualified_name<std::uint8_t>(), "u8");
  EXPECT_EQ(schemas::qualified_name<float>(), "f32");
  EXPECT_EQ(schemas::qualified_name<bool>(), "bool");
  // Strings and vectors have no short name like u8; they are spelled as C++ types.
  EXPECT_EQ(schemas::qualified_name<std::string>(), "std::string");
  EXPECT_EQ(schemas::qualified_name<std::vector<std::uint16_t>>(), "std::vector<std::uint16_t>");
}

// The codec pair exists for the payload types of the conversion table only.
static_assert(schemas::ConvertiblePayload<schemas::TactileFrame> && schemas::ConvertiblePayload<Bytes>);
// Checked while compiling: if one of these types became convertible, the build would stop here.
// They are the six that the count in the last test leaves out.
static_assert(!schemas::ConvertiblePayload<schemas::UpgradeDataRequest> &&
              !schemas::ConvertiblePayload<schemas::UpgradeStatusResponse> &&
              !schemas::ConvertiblePayload<schemas::UpgradeControlRequest> &&
              !schemas::ConvertiblePayload<schemas::SubRecord> && !schemas::ConvertiblePayload<schemas::FaultEdge> &&
              !schemas::ConvertiblePayload<schemas::ExampleOutput>);
static_assert(!schemas::ConvertiblePayload<schemas::FrameHeader>);  // nested types travel inside others

// The round trips themselves run in parts of the type list (payload_round_trip_test.cpp).
TEST(StreamPayloadRoundTrip, TheConversionTableHoldsEveryPayloadTypeButSix) {
  std::size_t count = 0;
  schemas::for_each_schema_type([&]<class T>(std::type_identity<T>) {
    if constexpr (schemas::ConvertiblePayload<T>) ++count;
  });
  // Written as a number and not taken from the table's own constant, so adding or removing a
  // convertible type shows up here.
  EXPECT_EQ(count, 119u);
}

}  // namespace
}  // namespace zarn::client
