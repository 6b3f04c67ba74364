// Declared values as parameter values: the reader's texts and key paths, and the writer's number rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "params/support.hpp"
#include "zarn/core/schemas/device_info.hpp"
#include "zarn/core/schemas/joint_feedback.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/core/schemas/tactile.hpp"
#include "zarn/core/schemas/telemetry.hpp"
#include "zarn/core/schemas/upgrade.hpp"
#include "zarn/core/schemas/vofa.hpp"
#include "zarn/core/schemas/stream_rate.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/sdk/params/schema_value.hpp"

namespace zarn::sdk {
namespace typed_values_test {  // its own names in the unity unit it shares
namespace {

namespace schemas = core::schemas;

// The fixture is parsed once, on the first call, and later calls share that table by const
// reference. If the file can't be read, the failed check is recorded in whichever test called
// first. Later tests then report only the keys they miss.
const ParamTable& stored_values() {
  static const ParamTable t = [] {
    auto text = test::read_text(std::string(ZARN_PARAMS_FIXTURE_DIR) + "/typed_values.toml");
    EXPECT_TRUE(text);
    return test::parse_or_fail(text.value_or(""));
  }();
  return t;
}

// An absent key records a failure that names it and gives back a default value, so the calling
// test runs on to its other rows.
ParamValue stored(std::string_view key) {
  auto v = param_table_get_path(stored_values(), key);
  EXPECT_TRUE(v) << key;
  return v.value_or(ParamValue());
}

template <class T>
T read_ok(const ParamValue& v) {
  // The streamed r.error() is evaluated only when the check fails, which is the one case where r
  // holds an error. The fallback T{} means every T used here must be default constructible.
  auto r = from_param_value<T>(v);
  EXPECT_TRUE(r) << r.error().to_string();
  return r.value_or(T{});
}

// The text of the reading error, or "read" when the value reads.
template <class T>
std::string read_error(const ParamValue& v) {
  // Called without a mode, from_param_value treats a date-time as text. to_string() gives the
  // message, a newline and, when there is a key path, a second line that starts with "in"; the
  // expected texts below spell out both newlines.
  auto r = from_param_value<T>(v);
  return r ? "read" : r.error().to_string();
}

// Each instance has the same signature whatever T is, so its address fits Case::read and one table
// can mix target types.
template <class T>
std::string stored_error(std::string_view key) {
  return read_error<T>(stored(key));
}

// Each row reads one fixture key as one type and compares the whole text, so a changed word, key
// path or newline fails it.
TEST(ParamValueRead, ExactTextsAndKeyPaths) {
  using namespace schemas;
  struct Case {
    std::string_view key;
    std::string (*read)(std::string_view);
    // An owning string, not a view: the `beyond_f32` row joins its text at run time, and a view of
    // that temporary would dangle.
    std::string text;
  };
  // A number of the right kind but out of range is an "invalid value" (300 for a u8), while the
  // wrong kind is an "invalid type", even for 1.0. Key paths name members but no list index, so a
  // fault in the second joint reads `joints.status_word`. Lists given for a fixed count fail
  // differently on each side: 9 values for 10 state the expected count, 11 say "expected fewer
  // elements in array".
  const Case cases[] = {
      {"empty", stored_error<FbDiagL2_3Entry>, "missing field `nid`\n"},
      {"nid_300_status_minus_1", stored_error<FbDiagL2_3Entry>, "invalid value: integer `300`, expected u8\nin `nid`\n"},
      {"nid_float", stored_error<FbDiagL2_3Entry>, "invalid type: floating point `1.0`, expected u8\nin `nid`\n"},
      {"nine_values", stored_error<FbDiagL2_3Entry>,
       "invalid length 9, expected struct FbDiagL2_3Entry with 10 elements\n"},
      {"ten_values", stored_error<FbDiagL2_3Entry>, "read"},
      {"eleven_values", stored_error<FbDiagL2_3Entry>, "invalid length 11, expected fewer elements in array\n"},
      {"extra_nested_table", stored_error<FbDiagL2_3Entry>, "read"},
      {"joints_integer", stored_error<FbDiagL2_1Frame>, "invalid type: integer `5`, expected a sequence\nin `joints`\n"},
      {"second_entry_status_minus_1", stored_error<FbDiagL2_1Frame>,
       "invalid value: integer `-1`, expected u32\nin `joints.status_word`\n"},
      {"ch_of_9", stored_error<VofaEntry10>, "invalid length 9, expected an array of length 10\nin `ch`\n"},
      {"ch_of_11", stored_error<VofaEntry10>, "invalid length 11, expected fewer elements in array\nin `ch`\n"},
      {"entry16_nid_256", stored_error<VofaEntry16>, "invalid value: integer `256`, expected u8\n"},
      {"frame20_second_ch_16", stored_error<VofaFrame20>,
       "invalid length 16, expected an array of length 20\nin `joints.ch`\n"},
      {"joints_as_table", stored_error<JointState>, "invalid type: map, expected a sequence\nin `joints`\n"},
      {"zones_without_ring_and_pinky", stored_error<TactileZones>, "missing field `ring`\n"},
      // Of two bad members, the one whose key sorts first.
      {"zones_two_bad_lists", stored_error<TactileZones>, "invalid type: boolean `true`, expected f32\nin `index`\n"},
      {"header_missing_seq", stored_error<TactileFrame>, "missing field `seq`\nin `header`\n"},
      {"transforms_empty_array", stored_error<FrameTransforms>,
       "invalid length 0, expected struct FrameTransforms with 1 element\n"},
      {"transforms_empty_list", stored_error<FrameTransforms>, "read"},
      {"inject_code_70000", stored_error<HmsErrorInject>, "invalid value: integer `70000`, expected u16\nin `code`\n"},
      {"inject_hold_70000", stored_error<HmsErrorInject>, "invalid value: integer `70000`, expected u16\nin `hold_ms`\n"},
      {"rate_hz_70000", stored_error<RateRequest>, "invalid value: integer `70000`, expected u16\nin `hz`\n"},
      {"rate_hz_float", stored_error<RateRequest>, "invalid type: floating point `50.0`, expected u16\nin `hz`\n"},
      {"rate_path_int", stored_error<RateRequest>, "invalid type: integer `3`, expected a string\nin `path`\n"},
      {"date_time", stored_error<FrameHeader>,
       "invalid type: string \"1979-05-27T07:32:00Z\", expected struct FrameHeader\n"},
      {"date_time", stored_error<bool>, "invalid type: string \"1979-05-27T07:32:00Z\", expected a boolean\n"},
      {"beyond_f32", stored_error<std::uint64_t>,
       "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u64\n"},
      {"empty", stored_error<std::vector<std::uint8_t>>, "invalid type: map, expected a sequence\n"},
  };
  // The row's key goes into the failure message, since several rows expect similar texts. EXPECT
  // lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.key), c.text) << c.key;
}

// The target is u8 in every row, so only the words for the found value vary.
TEST(ParamValueRead, WordsForWhatWasFound) {
  struct Case {
    ParamValue value;
    std::string_view text;
  };
  const Case cases[] = {
      {ParamValue("quote \" backslash \\ tab \t nl \n cr \r nul \x01 del \x7f é"),
       "invalid type: string \"quote \\\" backslash \\\\ tab \\t nl \\n cr \\r nul \\u{1} del \\u{7f} é\", expected u8\n"},
      {ParamValue(true), "invalid type: boolean `true`, expected u8\n"},
      {ParamValue(2.5), "invalid type: floating point `2.5`, expected u8\n"},
      {ParamValue(-std::numeric_limits<double>::infinity()), "invalid type: floating point `-inf`, expected u8\n"},
      {ParamValue(std::numeric_limits<double>::quiet_NaN()), "invalid type: floating point `NaN`, expected u8\n"},
      {ParamValue(1e-7), "invalid type: floating point `0.0000001`, expected u8\n"},
      {ParamValue(ParamArray{}), "invalid type: sequence, expected u8\n"},
      {ParamValue(-1), "invalid value: integer `-1`, expected u8\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<std::uint8_t>(c.value), c.text) << to_inline_toml(c.value);
}

TEST(ParamValueRead, NumbersWithinTheirKinds) {
  // 16777217 is 2^24 + 1, halfway between two neighbouring floats, and rounds to the even one,
  // 16777216. A double holds it exactly, as the next line checks, so reading as float may lose
  // precision without an error.
  EXPECT_EQ(read_ok<float>(stored("big_integer_f32")), 16777216.0f);
  EXPECT_EQ(read_ok<double>(stored("big_integer_f32")), 16777217.0);
  // A finite number beyond the f32 range is refused, naming its key path; an infinity the text names stays one.
  const std::string range = "expected f32 (a finite value from -3.4028235e+38 to 3.4028235e+38)\n";
  // A plain conversion could turn such a number into an infinity unnoticed. Here the message shows
  // it in short form, `1e+300`, while the u64 row of the table above expects the same value with
  // all its 300 zeros.
  EXPECT_EQ(read_error<float>(stored("beyond_f32")), "invalid value: number `1e+300`, " + range);
  EXPECT_EQ(read_error<float>(ParamValue(-1e39)), "invalid value: number `-1e+39`, " + range);
  // 3.5e38 lies just past the largest float, about 3.4028235e38. It is the second element of the
  // list, yet the error names only `position`.
  const ParamValue pose(ParamTable{{"position", ParamArray{1.0, 3.5e38, 0.0}},
                                   {"orientation", ParamArray{0.0, 0.0, 0.0, 1.0}}});
  EXPECT_EQ(read_error<schemas::Pose>(pose), "invalid value: number `3.5e+38`, " + range + "in `position`\n");
  // The range check covers finite numbers only, so an infinity passes and keeps its sign.
  EXPECT_EQ(read_ok<float>(ParamValue(-std::numeric_limits<double>::infinity())),
            -std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_ok<double>(stored("beyond_f32")), 1e300);
  EXPECT_EQ(read_ok<float>(ParamValue(0.1)), 0.1f);
  // A NaN equals nothing, itself included, so its class and its sign are checked separately.
  const float nan = read_ok<float>(ParamValue(-std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(std::isnan(nan) && std::signbit(nan)) << "a NaN keeps its sign when read";
  // -0.0 == 0.0 holds, so an equality check would not notice a lost sign.
  EXPECT_TRUE(std::signbit(read_ok<float>(ParamValue(-0.0))));
  // The largest int64 reads into a u64 unchanged.
  EXPECT_EQ(read_ok<std::uint64_t>(ParamValue(std::numeric_limits<std::int64_t>::max())),
            9223372036854775807ull);
  // -128 is the lowest i8, and 128 on the next line is one past the highest. Likewise -32769 is
  // one below the lowest i16.
  EXPECT_EQ(read_ok<std::int8_t>(ParamValue(-128)), -128);
  EXPECT_EQ(read_error<std::int8_t>(ParamValue(128)), "invalid value: integer `128`, expected i8\n");
  EXPECT_EQ(read_error<std::int16_t>(ParamValue(-32769)), "invalid value: integer `-32769`, expected i16\n");
  // 3.0 has no fraction and is still refused: the stored kind decides, not the numeric value. For
  // the same reason the integer 1 is no boolean.
  EXPECT_EQ(read_error<std::uint32_t>(ParamValue(3.0)), "invalid type: floating point `3.0`, expected u32\n");
  EXPECT_EQ(read_error<bool>(ParamValue(1)), "invalid type: integer `1`, expected a boolean\n");
}

TEST(ParamValueRead, RecordsByKeyOrByPosition) {
  using namespace schemas;
  // The checks of single members show that values given by position land in the right fields.
  const auto entry = read_ok<FbDiagL2_3Entry>(stored("ten_values"));
  EXPECT_EQ(entry.nid, 1);
  EXPECT_EQ(entry.status_word, 2u);
  EXPECT_EQ(entry.iq_a_fb, 0.5f);
  // The same record stored as a table and as an array must give equal results.
  EXPECT_EQ(read_ok<VofaEntry16>(stored("entry16_table")), read_ok<VofaEntry16>(stored("entry16_array")));
  const auto frame = read_ok<FbDiagL2_1Frame>(stored("joints_empty"));
  EXPECT_EQ(frame.num_joints, 7) << "num_joints is not compared with the list";
  EXPECT_TRUE(frame.joints.empty());
  EXPECT_TRUE(read_ok<FrameTransforms>(stored("transforms_empty_list")).transforms.empty());
}

TEST(ParamValueRead, ADateTimeIsTextOnlyInTheLenientMode) {
  const std::string_view texts[] = {
      "1979-05-27T07:32:00Z", "1979-05-27T00:32:00.999999-07:00", "1979-05-27T07:32:00.5+05:30",
      "1979-05-27T07:32:00",  "1979-05-27",                       "07:32:00.000001",
  };
  // Kept in a named local because stored() returns by value and get_if() below gives a pointer
  // into it. Calling get_if() on the temporary would leave that pointer dangling.
  const ParamValue frame_ids = stored("frame_ids");
  const auto* headers = frame_ids.get_if<ParamArray>();
  // Stops the test on a null pointer or a different count, since the loop indexes both lists with
  // one i. The fixture's list must therefore keep the order of `texts`.
  ASSERT_TRUE(headers != nullptr && headers->size() == std::size(texts));
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    // The text must match character for character, so the fraction ".5" gains no zeros and an
    // offset is not converted to UTC.
    EXPECT_EQ(read_ok<schemas::FrameHeader>((*headers)[i]).frame_id, texts[i]);
    auto strict = from_param_value<schemas::FrameHeader>((*headers)[i], ParamReadMode::Strict);
    ASSERT_FALSE(strict);
    // `message` holds neither the key path nor the final newline that to_string() adds, so the
    // path is compared on its own.
    EXPECT_EQ(strict.error().message, "invalid type: date-time `" + std::string(texts[i]) + "`, expected a string");
    EXPECT_EQ(strict.error().key_path, std::vector<std::string>{"frame_id"});
  }
  EXPECT_EQ(read_ok<std::string>(stored("date_time")), "1979-05-27T07:32:00Z");
  // In the default mode the same value read as bool is reported as a string, as the table above
  // expects. Strict mode calls it a date-time.
  EXPECT_EQ(from_param_value<bool>(stored("date_time"), ParamReadMode::Strict).error().message,
            "invalid type: date-time `1979-05-27T07:32:00Z`, expected a boolean");
}

TEST(ParamValueRead, OptionalsDefaultsAndEnumerations) {
  using namespace schemas;
  // An absent optional reads as nullopt, both as a missing key and, on the next line, as an array
  // that ends early.
  EXPECT_EQ(read_ok<FaultEdge>(ParamValue(ParamTable{{"error_code", 7}})), (FaultEdge{7, std::nullopt}));
  EXPECT_EQ(read_ok<FaultEdge>(ParamValue(ParamArray{7})), (FaultEdge{7, std::nullopt}));
  EXPECT_EQ(read_ok<FaultEdge>(ParamValue(ParamTable{{"error_code", 7}, {"healthy_sec", 9}})), (FaultEdge{7, 9}));
  // Only absence gives nullopt. A value that is present but of the wrong type is an error, not an
  // empty optional.
  EXPECT_EQ(read_error<FaultEdge>(ParamValue(ParamTable{{"error_code", 7}, {"healthy_sec", "x"}})),
            "invalid type: string \"x\", expected u32\nin `healthy_sec`\n");
  // A field with a declared default keeps it when absent.
  const auto data = read_ok<UpgradeDataRequest>(
      ParamValue(ParamTable{{"offset", 4}, {"data", ParamArray{1, 2}}, {"is_last", true}}));
  // The leading 0 is the default of the field that the table leaves out.
  EXPECT_EQ(data, (UpgradeDataRequest{0, 4, {1, 2}, true}));
  // `offset` has no default, so leaving it out is an error even though the other fields read.
  EXPECT_EQ(read_error<UpgradeDataRequest>(ParamValue(ParamTable{{"data", ParamArray{}}, {"is_last", true}})),
            "missing field `offset`\n");

  // Enumerations are read by the exact name of the variant. Case counts, so `prepare` is refused
  // below, and so is an integer.
  EXPECT_EQ(read_ok<UpgradeControlRequest>(ParamValue(ParamTable{{"action", "Prepare"}, {"total_size", 9}})),
            (UpgradeControlRequest{UpgradeAction::Prepare, 9}));
  EXPECT_EQ(read_error<UpgradeControlRequest>(ParamValue(ParamTable{{"action", "prepare"}, {"total_size", 9}})),
            "unknown variant `prepare`, expected one of `None`, `Prepare`, `Cancel`\nin `action`\n");
  EXPECT_EQ(read_error<UpgradeAction>(ParamValue(1)), "invalid type: integer `1`, expected enum UpgradeAction\n");
}

// ---- writing -------------------------------------------------------------------------------------------------

double stored_double(const std::expected<ParamValue, std::string>& p) {
  // As in read_ok, p.error() is reached only when p holds an error.
  EXPECT_TRUE(p) << p.error();
  // The pointer refers into p's own value, so the double is copied out before returning. A failed
  // write or another kind gives 0 after the recorded failure, and the caller goes on.
  const double* d = p ? p->get_if<double>() : nullptr;
  EXPECT_NE(d, nullptr);
  return d ? *d : 0;
}

TEST(ParamValueWrite, FloatsWidenExactlyAndNaNLosesItsSign) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Widening a float is exact, so 0.1f becomes the double 0.10000000149011612 and not 0.1, which
  // only the double on the next line gives.
  EXPECT_EQ(stored_double(to_param_value(0.1f)), 0.10000000149011612);
  EXPECT_EQ(stored_double(to_param_value(0.1)), 0.1);
  // Writing drops the sign of a NaN, whereas reading keeps it, as NumbersWithinTheirKinds checks.
  for (const auto& p : {to_param_value(-std::numeric_limits<float>::quiet_NaN()), to_param_value(-nan)}) {
    const double d = stored_double(p);
    EXPECT_TRUE(std::isnan(d) && !std::signbit(d));
  }
  // Unlike a NaN, a negative zero keeps its sign when written.
  EXPECT_TRUE(std::signbit(stored_double(to_param_value(-0.0f))));
  EXPECT_TRUE(std::signbit(stored_double(to_param_value(-0.0))));
  EXPECT_EQ(stored_double(to_param_value(-std::numeric_limits<float>::infinity())), -inf);

  // At any depth: a record inside a list inside a record.
  schemas::JointState state{1, 1, {schemas::JointEntry{}}};
  state.joints[0].torque = -std::numeric_limits<float>::quiet_NaN();
  state.joints[0].target_pos = 0.1f;
  state.joints[0].actual_vel = std::numeric_limits<float>::infinity();
  const auto p = to_param_value(state);
  ASSERT_TRUE(p) << p.error();
  // `joint` is a copy on purpose: the optional it comes from is a temporary that ends with this
  // statement, and `fields` below refers into the copy.
  const auto joint = param_table_get_path(*p->get_if<ParamTable>(), "joints")->get_if<ParamArray>()->at(0);
  const auto& fields = *joint.get_if<ParamTable>();
  EXPECT_TRUE(std::isnan(*fields.at("torque").get_if<double>()) && !std::signbit(*fields.at("torque").get_if<double>()));
  EXPECT_EQ(fields.at("target_pos"), ParamValue(0.10000000149011612));
  EXPECT_EQ(fields.at("actual_vel"), ParamValue(inf));
  // The entry's untouched nid is still written, as the integer 0. Only absent optionals are left
  // out.
  EXPECT_EQ(fields.at("nid"), ParamValue(0));
}

// Goes the whole way: record to value, value to TOML text, text back to a table, and table to
// record.
TEST(ParamValueWrite, ARecordHoldingANaNStoresAndReadsBack) {
  schemas::JointEntry entry{};
  entry.nid = 3;
  entry.torque = std::numeric_limits<float>::quiet_NaN();
  entry.target_vel = -std::numeric_limits<float>::infinity();
  const auto p = to_param_value(entry);
  ASSERT_TRUE(p) << p.error();
  // The root of a TOML document is a table, so the record is stored under a key of its own.
  const auto text = write_toml_document({{"entry", *p}});
  ASSERT_TRUE(text) << text.error();
  const auto back = read_ok<schemas::JointEntry>(*param_table_get_path(test::parse_or_fail(*text), "entry"));
  // The fields are compared one by one because a NaN member makes a plain float comparison of the
  // two records fail.
  EXPECT_EQ(back.nid, 3);
  EXPECT_TRUE(std::isnan(back.torque));
  EXPECT_EQ(back.target_vel, entry.target_vel);
}

TEST(ParamValueWrite, TablesSortTheirKeysAndLeaveOutAbsentOptionals) {
  // The 2 must come out as the float 2.0, because a ParamValue holding an integer does not equal
  // one holding a float. Both numbers are exact as floats, so widening leaves them unchanged.
  EXPECT_EQ(to_param_value(schemas::MitParam{2, 0.5f}).value(), ParamValue(ParamTable{{"kd", 0.5}, {"kp", 2.0}}));
  // An absent optional writes no key at all, which the reader takes as nullopt again.
  EXPECT_EQ(to_param_value(schemas::FaultEdge{7, std::nullopt}).value(), ParamValue(ParamTable{{"error_code", 7}}));
  EXPECT_EQ(to_param_value(schemas::FaultEdge{7, 9}).value(),
            ParamValue(ParamTable{{"error_code", 7}, {"healthy_sec", 9}}));
  // The enumeration is written as its variant name, the same text that the reader accepts.
  EXPECT_EQ(to_param_value(schemas::UpgradeControlRequest{schemas::UpgradeAction::Cancel, 1}).value(),
            ParamValue(ParamTable{{"action", "Cancel"}, {"total_size", 1}}));
  // A byte vector becomes a list of plain integers, not text.
  EXPECT_EQ(to_param_value(std::vector<std::uint8_t>{1, 255}).value(), ParamValue(ParamArray{1, 255}));
}

}  // namespace
}  // namespace typed_values_test
}  // namespace zarn::sdk
