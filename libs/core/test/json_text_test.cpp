// The JSON text reader and writer as every record reader sees them: forms, texts and positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_schemas.hpp"
#include "zarn/core/json/text.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/registry.hpp"

namespace zarn::core::schemas {
namespace json_text_test {  // its own names in the unity unit it shares
namespace {

using testing::LogRecord;
using testing::Mode;
using testing::Nest;
using testing::Note;
using testing::Options;

// Folds both outcomes into one string so the tables can compare with a single EXPECT_EQ. A text
// that is read without error gives "(read)", which equals no expected error text, so a wrongly
// accepted input shows up as a mismatch instead of a call to error() on a result that holds a
// value.
template <class T>
std::string read_error(std::string_view text) {
  auto r = from_json_text<T>(text);
  if (r) return "(read)";
  return r.error().to_string();
}

// One table row: an input and the exact text of the error it must give. Both members are views
// that own nothing, so rows must be built from string literals; a temporary std::string would be
// gone before the loop reads it.
struct Case {
  std::string_view text;
  std::string_view error;
};

TEST(JsonTextRecord, AcceptsBothFormsReorderedKeysAndUnknownKeys) {
  const LogRecord expected{1700000000123, {104, 105}};
  // An expected compares equal to a plain value only when it holds one, so these lines check
  // success and content together. The array form fills the fields by position, timestamp first,
  // while the object form goes by key.
  EXPECT_EQ(from_json_text<LogRecord>("[1700000000123,[104,105]]"), expected);
  EXPECT_EQ(from_json_text<LogRecord>("{\"data\":[104,105],\"timestamp_ms\":1700000000123}"), expected);
  EXPECT_EQ(from_json_text<LogRecord>(" \t\r\n{ \"timestamp_ms\" : 1700000000123 , \"data\" : [ 104 , 105 ] } \n"),
            expected);
  // Unknown keys are skipped whatever they hold, any number of times, however deep.
  std::string deep = "{\"timestamp_ms\":5,\"data\":[],\"x\":" + std::string(200, '[') + std::string(200, ']') +
                     ",\"x\":{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\"}}";
  // The 200 brackets under the first "x" go past the 127 containers allowed for values that are
  // read, so skipping a value does not draw on that budget. The second "x" shows that the
  // duplicate check covers known keys and leaves unknown ones alone.
  EXPECT_EQ(from_json_text<LogRecord>(deep), (LogRecord{5, {}}));
}

// Lines and columns count from 1, and the column is that of the last character taken when the
// fault is found. A missing field is known at the closing brace: `{"timestamp_ms":5}` has 18
// characters, hence column 18. A duplicate is reported at the closing quote of the second key,
// column 32, before its value is read. With no character taken, the column is 0.
TEST(JsonTextRecord, FailureTextsAndPositions) {
  const std::vector<Case> cases = {
      {"[5]", "invalid length 1, expected struct DeviceLog with 2 elements at line 1 column 3"},
      {"{\"timestamp_ms\":5}", "missing field `data` at line 1 column 18"},
      {"{}", "missing field `timestamp_ms` at line 1 column 2"},
      {"{\"Timestamp_ms\":5,\"data\":[]}", "missing field `timestamp_ms` at line 1 column 28"},
      {"{\"timestamp_ms\":5,\"timestamp_ms\":6}", "duplicate field `timestamp_ms` at line 1 column 32"},
      {"{\"timestamp_ms\":5,\"data\":[256]}", "invalid value: integer `256`, expected u8 at line 1 column 29"},
      {"{\"timestamp_ms\":-1,\"data\":[]}", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {"{\"timestamp_ms\":1.0,\"data\":[]}", "invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
      {"{\"timestamp_ms\":18446744073709551616,\"data\":[]}",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 36"},
      {"{\"timestamp_ms\":5,\"data\":\"ab\"}", "invalid type: string \"ab\", expected a sequence at line 1 column 29"},
      {"{\"timestamp_ms\":true,\"data\":[]}", "invalid type: boolean `true`, expected u64 at line 1 column 20"},
      {"{\"timestamp_ms\":5,\"data\":{}}", "invalid type: map, expected a sequence at line 1 column 25"},
      {"null", "invalid type: null, expected struct DeviceLog at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct DeviceLog at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,[2],3]", "trailing characters at line 1 column 8"},
      {"[1,[2],]", "trailing comma at line 1 column 8"},
      {"[1,[2]", "EOF while parsing a list at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"data\":[],\"timestamp_ms\":5} x", "trailing characters at line 1 column 30"},
      {"{\"timestamp_ms\":5,}", "trailing comma at line 1 column 19"},
      {"{\"timestamp_ms\" 5}", "expected `:` at line 1 column 17"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"{\"timestamp_ms\":5 \"data\":[]}", "expected `,` or `}` at line 1 column 19"},
      {"{\"timestamp_ms\":5", "EOF while parsing an object at line 1 column 17"},
      {"{\"timestamp_ms\":01,\"data\":[]}", "invalid number at line 1 column 18"},
      {"{\"timestamp_ms\":tru,\"data\":[]}", "expected ident at line 1 column 20"},
      {"{\"timestamp_ms\":5,\"data\":[],\"x\":[1,]}", "expected value at line 1 column 36"},
      {"{\"timestamp_ms\":5,\n\"data\":[1,\n  -3]}", "invalid value: integer `-3`, expected u8 at line 3 column 4"},
  };
  // The rows share one source line, so the streamed input is what tells a failing row from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(read_error<LogRecord>(c.text), c.error) << c.text;
}

// Fixes the limit from both sides, so a change by one in either direction fails here.
TEST(JsonTextRecord, NestingBudgetOf127Containers) {
  // Each level opens an object and its list: 63 levels and an innermost [] (a Nest in array form,
  // its children left at the default) open 127 containers; one more bracket is the 128th.
  std::string open, close;
  // The closers can be appended in the same order as the openers because each level closes with
  // the same "]}".
  for (int i = 0; i < 63; ++i) {
    open += "{\"children\":[";
    close += "]}";
  }
  EXPECT_TRUE(from_json_text<Nest>(open + "[]" + close).has_value());
  const std::string too_deep = open + "[[]]" + close;
  // Each opener is 13 characters, so open.size() is 63 * 13 = 819. The innermost pair of brackets
  // opens at columns 820 and 821, and the error names the second, the one that goes over the
  // budget, not the end of the text.
  EXPECT_EQ(read_error<Nest>(too_deep),
            "recursion limit exceeded at line 1 column " + std::to_string(open.size() + 2));
}

// Covers the keys a record may omit and the two spellings of an enum: a plain string such as
// "Run", or an object with the variant as its key and null as its value.
TEST(JsonTextRecord, DefaultsOptionalsEnumsAndFixedArrays) {
  auto minimal = from_json_text<Options>("{\"name\":\"a\",\"mode\":\"Run\",\"offsets\":[1,-2,3]}");
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  // With scale, unit and code absent, scale takes its default of 1.0 and the two optionals stay
  // empty.
  EXPECT_EQ(*minimal, (Options{"a", 1.0f, std::nullopt, Mode::Run, {1, -2, 3}, std::nullopt}));

  // The integer 2 is accepted for the float scale, so a whole number needs no decimal point in the
  // input.
  auto full = from_json_text<Options>(
      "{\"name\":\"a\",\"scale\":2,\"unit\":\"N\",\"mode\":{\"Stop\":null},\"offsets\":[0,0,0],\"code\":300}");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(*full, (Options{"a", 2.0f, "N", Mode::Stop, {0, 0, 0}, 300}));
  // Null is taken by optional fields only.
  EXPECT_EQ(from_json_text<Options>("{\"name\":\"a\",\"unit\":null,\"mode\":\"Idle\",\"offsets\":[0,0,0]}")->unit,
            std::nullopt);
  // The array form follows the order name, scale, unit, mode, offsets, code, and null holds the
  // place of an empty optional in the middle.
  EXPECT_EQ(from_json_text<Options>("[\"a\",1.5,null,\"Idle\",[0,0,0],null]")->scale, 1.5f);

  const std::string head = "{\"name\":\"a\",";
  // A fixed array reports its two length faults differently. With two elements the closing bracket
  // comes too early, which gives "invalid length 2" at that bracket, column 41. With four, the
  // reader has all it needs after the third and meets the extra 0 as trailing characters at column
  // 44. The element 40000 fails because i16 ends at 32767.
  const std::vector<Case> cases = {
      {"{\"name\":\"a\",\"scale\":null,\"mode\":\"Idle\",\"offsets\":[0,0,0]}",
       "invalid type: null, expected f32 at line 1 column 24"},
      {"{\"name\":\"a\",\"mode\":\"Walk\",\"offsets\":[0,0,0]}",
       "unknown variant `Walk`, expected one of `Idle`, `Run`, `Stop` at line 1 column 25"},
      {"{\"name\":\"a\",\"mode\":3,\"offsets\":[0,0,0]}", "expected value at line 1 column 20"},
      {"{\"name\":\"a\",\"mode\":\"Idle\",\"offsets\":[0,0]}",
       "invalid length 2, expected an array of length 3 at line 1 column 41"},
      {"{\"name\":\"a\",\"mode\":\"Idle\",\"offsets\":[0,0,0,0]}", "trailing characters at line 1 column 44"},
      {"{\"name\":\"a\",\"mode\":\"Idle\",\"offsets\":{}}",
       "invalid type: map, expected an array of length 3 at line 1 column 36"},
      {"{\"name\":\"a\",\"mode\":\"Idle\",\"offsets\":[0,0,40000]}",
       "invalid value: integer `40000`, expected i16 at line 1 column 46"},
      {"{\"name\":\"a\",\"mode\":\"Idle\"}", "missing field `offsets` at line 1 column 26"},
      // The array form defaults `scale` at its end but not the optional `unit` after it.
      {"[\"a\"]", "invalid length 2, expected struct Options with 6 elements at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Options>(c.text), c.error) << c.text;
}

// Empty optionals vanish from the output, while the plain count is written even when it is 0.
TEST(JsonTextRecord, ARecordMayLeaveItsEmptyOptionalsOut) {
  using testing::Sparse;
  EXPECT_EQ(serialize_json(Sparse{}), R"({"count":0})");
  EXPECT_EQ(serialize_json(Sparse{"mm", 2.0, 1}), R"({"unit":"mm","gain":2.0,"count":1})");
  // A present value that has no JSON number is still written, as null.
  EXPECT_EQ(serialize_json(Sparse{{}, std::numeric_limits<double>::quiet_NaN(), 0}), R"({"gain":null,"count":0})");
  // The two writers order keys differently: serialize_json keeps the order of the record's fields,
  // gain before count, while a dumped json::Value has its keys sorted, count before gain.
  EXPECT_EQ(json::dump(to_json_value(Sparse{{}, 1.5, 0})), R"({"count":0,"gain":1.5})");
  // Reading closes the circle: a key that was left out comes back as an empty optional.
  EXPECT_EQ(from_json_text<Sparse>(R"({"count":3})").value(), (Sparse{{}, {}, 3}));
}

TEST(JsonTextScalars, StringsAndNumbersAtTopLevel) {
  EXPECT_EQ(from_json_text<std::string>("\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\""),
            "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(from_json_text<float>("0.1"), 0.1f);
  EXPECT_EQ(from_json_text<float>("1"), 1.0f);
  EXPECT_EQ(from_json_text<double>("-2.5e-3"), -2.5e-3);
  EXPECT_EQ(from_json_text<std::int16_t>("-32768"), -32768);
  // Rounded once to single precision: the nearest f32 of the decimal, not of its double.
  EXPECT_EQ(from_json_text<float>("1.00000005960464477539062500001"), 1.00000011920928955078125f);

  const std::vector<Case> strings = {
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  for (const auto& c : strings) EXPECT_EQ(read_error<std::string>(c.text), c.error) << c.text;
  // 1e400 is well-formed but lies beyond the largest double, about 1.8e308, so it is an error and
  // not infinity.
  EXPECT_EQ(read_error<double>("1e400"), "number out of range at line 1 column 5");
  // A decimal point needs a digit after it. If the text ends there, the fault is the end of input;
  // if another character stands there, it is an invalid number at that character.
  EXPECT_EQ(read_error<double>("1."), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(read_error<double>("1.x"), "invalid number at line 1 column 3");
  EXPECT_EQ(read_error<double>("-"), "invalid number at line 1 column 1");
  EXPECT_EQ(read_error<double>("null"), "invalid type: null, expected f64 at line 1 column 4");
  EXPECT_EQ(read_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // A scalar of the wrong type is taken whole and reported at its last character, but a container
  // is reported before its opening bracket is taken, hence column 0 here.
  EXPECT_EQ(read_error<std::uint8_t>("[1]"), "invalid type: sequence, expected u8 at line 1 column 0");
  EXPECT_EQ(read_error<std::uint8_t>("x"), "expected value at line 1 column 1");
}

TEST(JsonValueParse, NumbersKeepTheirTextAndNestingIsBounded) {
  auto v = json::parse("{\"b\":[1.50,-0.25e3,18446744073709551616],\"a\":-7,\"a\":8}");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  // Three rules show in one dump: numbers keep their spelling, so 1.50 keeps its zero and 2^64 is
  // not rounded; keys come out sorted; and of the two values for "a" the later one, 8, stays.
  EXPECT_EQ(json::dump(*v), "{\"a\":8,\"b\":[1.50,-0.25e3,18446744073709551616]}");
  EXPECT_TRUE(json::parse(std::string(127, '[') + std::string(127, ']')).has_value());
  auto deep = json::parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  auto bad = json::parse("{\"a\":\n  tru}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().line, 2u);
}

// Repeated keys are an error only when the option asks for it. The position is the closing quote
// of the second key: in `{"a":1,"a":2}` that key covers columns 8 to 10.
TEST(JsonValueParse, UniqueKeysRefuseARepeatedKeyAfterIt) {
  const json::ParseOptions unique{.unique_keys = true};
  const std::vector<Case> cases = {
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\"x\":{\"b\":[1],\n \"b\" : 2}}", "duplicate field `b` at line 2 column 4"},
      // The record readers' position for the same fault.
      {"{\"timestamp_ms\":5,\"timestamp_ms\":6}", "duplicate field `timestamp_ms` at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text, unique);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().to_string(), c.error) << c.text;
    // The same texts must parse under the default options, which ties the refusal to the option
    // and not to some other fault in the row.
    EXPECT_TRUE(json::parse(c.text).has_value()) << "without the option the last value wins: " << c.text;
  }
  // One key in each of two objects is no repetition; the other faults read as without the option.
  EXPECT_TRUE(json::parse("[{\"a\":1},{\"a\":2,\"b\":{\"a\":3}}]", unique).has_value());
  // Compares the whole errors, so the option may change neither the message nor the position of an
  // unrelated fault.
  EXPECT_EQ(json::parse("{\"a\":\n  tru}", unique).error(), json::parse("{\"a\":\n  tru}").error());
}

TEST(JsonTextValue, AFreeValueKeepsItsFormWithinTheNestingBudget) {
  const std::string text = "{\"z\":[1.50,-0.25e3,18446744073709551616,true,null],\"a\":{\"s\":\"\\u00e9\"}}";
  auto v = from_json_text<json::Value>(text);
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(json::dump(*v), "{\"a\":{\"s\":\"\xC3\xA9\"},\"z\":[1.50,-0.25e3,18446744073709551616,true,null]}");
  EXPECT_EQ(*v, json::parse(text).value());

  // Inside a record, the value is copied by every form that the record has.
  auto note = from_json_text<Note>("{\"bodies\":[{\"n\":1.50},\"x\",[]],\"id\":\"k\"}");
  ASSERT_TRUE(note.has_value()) << note.error().to_string();
  // The input had bodies first, but the record is written in its own field order, id first. Inside
  // the free value, 1.50 keeps its text.
  EXPECT_EQ(serialize_json(*note), "{\"id\":\"k\",\"bodies\":[{\"n\":1.50},\"x\",[]]}");
  EXPECT_EQ(from_json_value<Note>(to_json_value(*note)), note);
  // Index 1 is bodies, a list whose element type the descriptor must show as free JSON.
  EXPECT_EQ(Codec<Note>::descriptor().fields[1].type->element->kind, Kind::Json);
  static_assert(!PostcardForm<Note> && !PostcardForm<std::vector<Note>> && PostcardForm<Nest>,
                "a record that holds a free JSON value has no postcard form; a recursive one without does");

  // The budget counts the record's own container too: a list in the record, then 125 more.
  const auto nested = [](int depth) {
    return "{\"id\":\"k\",\"bodies\":[" + std::string(depth, '[') + std::string(depth, ']') + "]}";
  };
  EXPECT_TRUE(from_json_text<Note>(nested(125)).has_value());
  // The text before the nested brackets is 20 characters long, so the 126th bracket is at column
  // 20 + 126 = 146. With the record and its list already open, it is container number 128.
  EXPECT_EQ(read_error<Note>(nested(126)), "recursion limit exceeded at line 1 column 146");
  // Reading a json::Value through from_json_text refuses a repeated key, unlike json::parse with
  // its default options, which keeps the last value.
  const std::vector<Case> cases = {
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"1e400", "number out of range at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<json::Value>(c.text), c.error) << c.text;
}

// The digits are the fewest that read back to the same value at that width: 0.1f gives "0.1", not
// the longer expansion it has as a double. Whole numbers keep a ".0", and negative zero keeps its
// sign.
TEST(JsonTextWriter, FloatsTakeTheShortestFormOfTheirWidth) {
  const std::vector<std::pair<float, std::string_view>> f32 = {
      {0.1f, "0.1"},        {1e13f, "1e+13"},   {1e-7f, "1e-7"},      {123456.0f, "123456.0"},
      {3.0f, "3.0"},        {12.375f, "12.375"}, {0.00125f, "0.00125"}, {1500000.0f, "1500000.0"},
      {2.5e-7f, "2.5e-7"},  {-0.0f, "-0.0"},    {0.0f, "0.0"},         {1e12f, "1000000000000.0"},
      {1e-6f, "0.000001"},  {-1.5f, "-1.5"},
  };
  for (auto [v, text] : f32) EXPECT_EQ(json::format_f32(v), text) << text;
  // The switch to exponent form depends on the width. In these rows f32 is still plain at 1e12 and
  // 1e-6 and changes at 1e13 and 1e-7, while f64 is still plain at 1e15 and 1e-5 and changes at
  // 1e16 and 1e-6.
  const std::vector<std::pair<double, std::string_view>> f64 = {
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.1, "0.1"}, {1e-5, "0.00001"}, {1e-6, "1e-6"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (auto [v, text] : f64) EXPECT_EQ(json::format_f64(v), text) << text;

  std::string out;
  json::TextWriter w(out);
  w.begin_array();
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // element() must come before each value in an array: it puts the comma between elements, and
    // none before the first. JSON has no spelling for NaN or infinity, so f64() writes null for
    // both.
    w.element();
    w.f64(d);
  }
  w.element();
  w.string("\"\\/\b\f\n\r\t\x01\xC3\xA9");
  w.end_array();
  EXPECT_EQ(out, "[null,null,\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\xC3\xA9\"]");
}

}  // namespace
}  // namespace json_text_test
}  // namespace zarn::core::schemas
