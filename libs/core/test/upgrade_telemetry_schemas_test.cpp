// Firmware-upgrade, telemetry-event and load-spectrum types: enumerations on the wire and in JSON,
// the defaulted and optional fields, and the fixed layout of the event-stream record.
#include <gtest/gtest.h>

#include <string>

#include "schema_wire_support.hpp"
#include "zarn/core/schemas/telemetry.hpp"
#include "zarn/core/schemas/upgrade.hpp"

namespace zarn::core::schemas {
namespace upgrade_telemetry_schemas_test {  // its own names in the unity unit it shares
namespace {

using namespace testing;

TEST(Upgrade, GoldenBytes) {
  // Prepare is variant 1. 102400 = 6 * 16384 + 32 * 128 + 0, and the varint puts the lowest group
  // first: 0x80, 0xA0, 0x06.
  EXPECT_EQ(postcard(UpgradeControlRequest{UpgradeAction::Prepare, 102400}), (Bytes{0x01, 0x80, 0xA0, 0x06}));
  // The optional error code is always present on the wire: tag 0, or tag 1 and the code.
  EXPECT_EQ(postcard(UpgradeStatusResponse{UpgradeStateInner::Failed, 40, 5}), (Bytes{0x04, 40, 0x01, 0x05}));
  EXPECT_EQ(postcard(UpgradeStatusResponse{UpgradeStateInner::Idle, 0, std::nullopt}), (Bytes{0x00, 0x00, 0x00}));
  // The capability's fields in wire order: u16 version, u32 max_poll_failures.
  EXPECT_EQ(postcard(UpgradeCapability{1, 300}), (Bytes{0x01, 0xAC, 0x02}));
  // The data carries its own count, 2, so the reader knows where the list ends and is_last begins.
  EXPECT_EQ(postcard(UpgradeDataRequest{102400, 0, {0xDE, 0xAD}, false}),
            (Bytes{0x80, 0xA0, 0x06, 0x00, 0x02, 0xDE, 0xAD, 0x00}));
  // Empty data still writes a zero count; without it the final 0x01 of is_last would be taken for
  // the count.
  EXPECT_EQ(postcard(UpgradeDataRequest{0, 300, {}, true}), (Bytes{0x00, 0xAC, 0x02, 0x00, 0x01}));
}

TEST(Upgrade, EnumerationsByIndexOnTheWireAndByNameInJson) {
  // Number and name are written out by hand, not derived from the enumeration, so reordering or
  // renaming a state fails here instead of silently changing what peers read.
  struct Case {
    UpgradeStateInner state;
    std::uint8_t wire;
    const char* name;
  };
  for (const Case& c :
       {Case{UpgradeStateInner::Idle, 0, "Idle"}, Case{UpgradeStateInner::Receiving, 1, "Receiving"},
        Case{UpgradeStateInner::Upgrading, 2, "Upgrading"}, Case{UpgradeStateInner::Rebooting, 3, "Rebooting"},
        Case{UpgradeStateInner::Failed, 4, "Failed"}, Case{UpgradeStateInner::Erasing, 5, "Erasing"},
        Case{UpgradeStateInner::Ready, 6, "Ready"}, Case{UpgradeStateInner::Completed, 7, "Completed"}}) {
    EXPECT_EQ(postcard(c.state), Bytes{c.wire}) << c.name;
    EXPECT_EQ(serialize_json(c.state), std::string("\"") + c.name + "\"");
    EXPECT_EQ(from_json_text<UpgradeStateInner>(std::string("\"") + c.name + "\""), c.state);
  }
  EXPECT_EQ(postcard(UpgradeAction::Cancel), Bytes{0x02});
  EXPECT_EQ(from_json_text<UpgradeAction>("\"None\""), UpgradeAction::None);

  // The variants are numbered 0 to 2, so 3 is the first number with no action. The same edge is
  // tried for the states below: 8 is one past Completed.
  auto bad_action = deserialize_postcard<UpgradeControlRequest>(Bytes{0x03, 0x00});
  ASSERT_FALSE(bad_action.has_value());
  EXPECT_EQ(bad_action.error().kind, PostcardErrorKind::DeserializeBadEnum);
  auto bad_state = deserialize_postcard<UpgradeStatusResponse>(Bytes{0x08, 0x00, 0x00});
  ASSERT_FALSE(bad_state.has_value());
  EXPECT_EQ(bad_state.error().kind, PostcardErrorKind::DeserializeBadEnum);
  // The error points at the byte of the enumeration itself, the first of the record.
  EXPECT_EQ(bad_state.error().offset, 0u);

  // Names match exactly, case included, and the message lists the variants in wire order.
  EXPECT_EQ(json_error<UpgradeAction>("\"Resume\""),
            "unknown variant `Resume`, expected one of `None`, `Prepare`, `Cancel`");
  EXPECT_EQ(json_error<UpgradeAction>("\"prepare\""),
            "unknown variant `prepare`, expected one of `None`, `Prepare`, `Cancel`");
  // In JSON the wire number is no substitute for the name: 1 is Prepare on the wire but is refused
  // here.
  EXPECT_EQ(json_error<UpgradeControlRequest>("{\"action\":1,\"total_size\":0}"), "expected value");
  EXPECT_EQ(json_error<UpgradeStatusResponse>("{\"state\":\"Done\",\"progress\":0}"),
            "unknown variant `Done`, expected one of `Idle`, `Receiving`, `Upgrading`, `Rebooting`, `Failed`, "
            "`Erasing`, `Ready`, `Completed`");
}

TEST(Upgrade, DefaultedAndOptionalFieldsInJson) {
  // `total_size` may be left out (0); every other field is required.
  EXPECT_EQ(from_json_text<UpgradeDataRequest>("{\"offset\":4,\"data\":[1],\"is_last\":true}"),
            (UpgradeDataRequest{0, 4, {1}, true}));
  EXPECT_EQ(json_error<UpgradeDataRequest>("{\"total_size\":1,\"data\":[],\"is_last\":true}"),
            "missing field `offset`");
  // The default belongs to the field of one type, not to its name: the control request also has a
  // total_size, and there it is required.
  EXPECT_EQ(json_error<UpgradeControlRequest>("{\"action\":\"Prepare\"}"), "missing field `total_size`");

  // An absent error code is written as null and read back from null or a missing key.
  const UpgradeStatusResponse idle{UpgradeStateInner::Idle, 0, std::nullopt};
  EXPECT_EQ(serialize_json(idle), "{\"state\":\"Idle\",\"progress\":0,\"error_code\":null}");
  EXPECT_EQ(from_json_text<UpgradeStatusResponse>("{\"state\":\"Idle\",\"progress\":0}"), idle);
  EXPECT_EQ(from_json_text<UpgradeStatusResponse>("{\"state\":\"Failed\",\"progress\":9,\"error_code\":5}"),
            (UpgradeStatusResponse{UpgradeStateInner::Failed, 9, 5}));
  // 65536 is one past the largest u16; it is refused rather than wrapped to 0, which would read as
  // a real code.
  EXPECT_EQ(json_error<UpgradeStatusResponse>("{\"state\":\"Failed\",\"progress\":9,\"error_code\":65536}"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(serialize_json(UpgradeControlRequest{UpgradeAction::Prepare, 102400}),
            "{\"action\":\"Prepare\",\"total_size\":102400}");
}

TEST(Upgrade, DescriptorsCarryTheTexts) {
  const TypeDescriptor& data = Codec<UpgradeDataRequest>::descriptor();
  EXPECT_EQ(data.id, 263);
  // These flags are what the JSON test above relies on: fields[0] is total_size, with default 0,
  // and fields[1] is the required offset.
  EXPECT_TRUE(data.fields[0].has_default);
  EXPECT_EQ(json::dump(data.fields[0].default_value), "0");
  EXPECT_FALSE(data.fields[1].has_default);
  EXPECT_EQ(data.fields[3].description, "是否是最后一个分片");
  // Counts the blank-line separators and adds one, so a text with four of them has 5 paragraphs.
  // The search resumes at + 2, past the separator just found. An empty text also counts as 1, so
  // the result alone does not prove that there is a text.
  const auto paragraphs = [](std::string_view text) {
    std::size_t n = 1;
    for (std::size_t at = text.find("\n\n"); at != std::string_view::npos; at = text.find("\n\n", at + 2)) ++n;
    return n;
  };
  EXPECT_EQ(paragraphs(data.description), 5u);
  EXPECT_TRUE(data.description.starts_with("升级数据请求 - SET /upgrade/data\n\n"));
  EXPECT_EQ(paragraphs(Codec<UpgradeStatusResponse>::descriptor().description), 3u);
  EXPECT_EQ(Codec<UpgradeControlRequest>::descriptor().description,
            "升级控制请求 - SET /upgrade_control\n\nSDK 侧使用，发送升级控制指令到设备。");

  const TypeDescriptor& status = Codec<UpgradeStatusResponse>::descriptor();
  // An optional field is described in two steps: its type is Optional, and the element below that
  // gives the u16 it may hold.
  EXPECT_EQ(status.fields[2].type->kind, Kind::Optional);
  EXPECT_EQ(status.fields[2].type->element->kind, Kind::U16);
  EXPECT_FALSE(status.fields[2].description.empty());
  // The enumeration's descriptor is reached through the field that uses it, so its texts are
  // checked as a reader of the record's schema would find them.
  const TypeDescriptor& state = *status.fields[0].type;
  EXPECT_EQ(state.kind, Kind::Enum);
  EXPECT_EQ(paragraphs(state.description), 3u);
  // Asserted, not merely expected, because variants[5] is indexed next.
  ASSERT_EQ(state.variants.size(), 8u);
  EXPECT_EQ(state.variants[5].description, "正在擦除 Flash（内部状态，不对用户暴露）");
  const TypeDescriptor& action = *Codec<UpgradeControlRequest>::descriptor().fields[0].type;
  EXPECT_EQ(action.description, "升级控制动作");
  EXPECT_EQ(action.variants[1].description, "准备升级（擦除 Flash）");
  // The action enumeration has no schema id of its own; it is described only as part of the
  // records that use it.
  EXPECT_FALSE(action.id.has_value());
}

TEST(FaultEdge, OptionalHealthySeconds) {
  // An absent value still costs its tag byte, and no value follows it.
  EXPECT_EQ(postcard(FaultEdge{0, std::nullopt}), (Bytes{0x00, 0x00}));
  EXPECT_EQ(postcard(FaultEdge{0, 100}), (Bytes{0x00, 0x01, 0x64}));
  // 0xB4 0x24 decodes as 0x34 + 0x24 * 128 = 52 + 4608 = 4660, which is 0x1234.
  EXPECT_EQ(deserialize_postcard<FaultEdge>(Bytes{0xB4, 0x24, 0x01, 0x64}), (FaultEdge{0x1234, 100}));
  // The tag is checked strictly: 2 is an error, not another way to say present.
  EXPECT_EQ(wire_error<FaultEdge>(Bytes{0x00, 0x02}), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_EQ(from_json_text<FaultEdge>("{\"error_code\":7}"), (FaultEdge{7, std::nullopt}));
  EXPECT_EQ(serialize_json(FaultEdge{7, std::nullopt}), "{\"error_code\":7,\"healthy_sec\":null}");
  EXPECT_EQ(json_error<FaultEdge>("{\"healthy_sec\":1}"), "missing field `error_code`");
  EXPECT_FALSE(Codec<FaultEdge>::descriptor().description.empty());
}

// A record with every field set to bytes that show their offsets.
SubRecord sample_record() {
  // The bytes differ within each wide number, so a wrong byte order or a shifted field changes the
  // block instead of passing by chance.
  return SubRecord{0x0102030405060708, 0x09, 0x0A0B0C0D, 0x0001, 0xFE, 0x08, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
}

// Offsets: ts_ms 0 to 7, node_id 8, padding 9 to 11, active_min 12 to 15, event_id 16 and 17, seq
// 18, flags 19, payload 20 to 31, 32 bytes in all. The wide numbers are little-endian, and the
// padding puts active_min on a multiple of four.
const Bytes kRecordBlock = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x09, 0x00, 0x00,
                            0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x01, 0x00, 0xFE, 0x08, 1,    2,
                            3,    4,    5,    6,    7,    8,    9,    10,   11,   12};

TEST(SubRecord, FixedLayoutReplacesThePostcardForm) {
  // As a varint this ts_ms would take nine bytes, since it has 57 significant bits; here it takes
  // eight, like any other value, and the payload has no count.
  EXPECT_EQ(postcard(sample_record()), kRecordBlock);
  EXPECT_EQ(deserialize_postcard<SubRecord>(kRecordBlock), sample_record());
  // One byte short is an error, even though only the last payload byte is missing.
  EXPECT_EQ(wire_error<SubRecord>(Bytes(kRecordBlock.begin(), kRecordBlock.end() - 1)),
            "Hit the end of buffer, expected more data");

  // The padding at 9 to 11 is ignored on read and written as zero.
  Bytes padded = kRecordBlock;
  // Three non-zero values, so that padding leaking into a field or back into the output would
  // show.
  padded[9] = 0xAA;
  padded[10] = 0xBB;
  padded[11] = 0xCC;
  EXPECT_EQ(read_sub_record(padded), sample_record());
  // Reading and writing again therefore normalises a block: its bytes may change while the record
  // stays equal.
  EXPECT_EQ(postcard(*read_sub_record(padded)), kRecordBlock);

  // A longer block reads its first 32 bytes; a shorter one gives nothing.
  Bytes longer = kRecordBlock;
  // The eight extra bytes are 0xFF, not zero, so that reading any of them would disturb the
  // comparison.
  longer.resize(40, 0xFF);
  EXPECT_EQ(read_sub_record(longer), sample_record());
  EXPECT_EQ(read_sub_record(Bytes(kRecordBlock.begin(), kRecordBlock.begin() + 31)), std::nullopt);

  // The JSON form has the seven fields, no padding, and exactly twelve payload numbers.
  const std::string json = serialize_json(sample_record());
  // The numbers are the sample's hexadecimal values in decimal: 0x0102030405060708 is
  // 72623859790382856 and 0x0A0B0C0D is 168496141.
  EXPECT_EQ(json,
            "{\"ts_ms\":72623859790382856,\"node_id\":9,\"active_min\":168496141,\"event_id\":1,\"seq\":254,"
            "\"flags\":8,\"payload\":[1,2,3,4,5,6,7,8,9,10,11,12]}");
  EXPECT_EQ(from_json_text<SubRecord>(json), sample_record());
  EXPECT_EQ(json_error<SubRecord>("{\"ts_ms\":0,\"node_id\":0,\"active_min\":0,\"event_id\":0,\"seq\":0,\"flags\":0,"
                                  "\"payload\":[1,2,3,4,5,6,7,8,9,10,11]}"),
            "invalid length 11, expected an array of length 12");
  // The separate le_bytes form is refused even though the wire layout is itself little-endian;
  // callers get the fixed block through postcard.
  EXPECT_EQ(to_le_bytes(sample_record()).error(),
            "zarn_core::schemas::telemetry::SubRecord does not support le_bytes serialization");
  EXPECT_EQ(Codec<SubRecord>::descriptor().fields.size(), 7u);
}

TEST(SubRecord, PayloadsAreWholeRecords) {
  // 32 zero bytes are a valid record, equal to a default SubRecord, and not an end marker:
  // decoding returns both.
  const Bytes two = join({kRecordBlock, zeros(32)});
  auto records = decode_sub_records(two);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0], sample_record());
  EXPECT_EQ((*records)[1], SubRecord{});
  // An empty payload gives nothing, not an empty list. The other sizes lie one byte either side of
  // 32 and 64, or just above zero, so a partial record fails the whole payload rather than being
  // dropped from its end.
  for (std::size_t n : {0u, 1u, 31u, 33u, 63u, 65u}) {
    EXPECT_EQ(decode_sub_records(Bytes(n, 0)), std::nullopt) << n;
  }
  EXPECT_EQ(decode_sub_records(zeros(96))->size(), 3u);
}

TEST(SubRecord, AllOnesTimeStampMeansUnsynchronised) {
  Bytes block = kRecordBlock;
  // Only ts_ms, the first eight bytes, is overwritten; the block keeps its 32 bytes, so
  // read_sub_record gives a value to dereference.
  std::fill(block.begin(), block.begin() + 8, 0xFF);
  const SubRecord unsynced = *read_sub_record(block);
  EXPECT_EQ(unsynced.ts_ms, TS_UNSYNCED);
  EXPECT_FALSE(unsynced.has_timestamp());
  EXPECT_TRUE(SubRecord{}.has_timestamp());  // 0 is a time like any other
  // Only the exact all-ones value means no time; the number just below it is still a time.
  EXPECT_TRUE((SubRecord{TS_UNSYNCED - 1}).has_timestamp());
  // Comparing rfind from position 0 with 0 tests for a prefix. The marker goes into JSON as the
  // plain number 2^64 - 1, not as null, so JSON readers must know it too.
  EXPECT_EQ(serialize_json(unsynced).rfind("{\"ts_ms\":18446744073709551615,", 0), 0u);
}

TEST(LoadSpectrum, CountersAreVarints) {
  // Starts all fields at zero: the ones not set below give the two zero bytes after slot in the
  // expected output.
  LoadSpectrumSnapshotHead head{};
  head.status = 1;
  head.slot = 300;
  head.seq = 2;
  // 2^35 is five groups of seven zero bits and then a 1, hence five 0x80 bytes and 0x01.
  head.ticks = std::uint64_t{1} << 35;
  head.data_bytes = 4096;
  // The largest u32 needs five varint bytes: four groups of seven bits cover 28, and the remaining
  // four bits give 0x0F.
  head.data_crc32 = 0xFFFFFFFF;
  head.session = {0xAB};
  EXPECT_EQ(postcard(head), (Bytes{0x01, 0xAC, 0x02, 0x00, 0x00, 0x02, 0x80, 0x80, 0x80, 0x80, 0x80,
                                   0x01, 0x80, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0xAB}));
  EXPECT_EQ(postcard(LoadSpectrumSnapshotReq{2, 128, 512}), (Bytes{0x02, 0x80, 0x01, 0x80, 0x04}));
  // After its leading byte the chunk holds the same three numbers as the request above, in the
  // same encoding, and then the counted data.
  const LoadSpectrumSnapshotChunk chunk{0, 2, 128, 512, {1, 2, 3}};
  EXPECT_EQ(postcard(chunk), (Bytes{0x00, 0x02, 0x80, 0x01, 0x80, 0x04, 0x03, 0x01, 0x02, 0x03}));
  EXPECT_EQ(from_json_text<LoadSpectrumSnapshotChunk>(serialize_json(chunk)), chunk);
}

}  // namespace
}  // namespace upgrade_telemetry_schemas_test
}  // namespace zarn::core::schemas
