// The front end's own records on the schema engine: the fingertip format (read from JSON text) and the
// firmware catalog's records (read from JSON values of a strictly parsed response, and `Manifest` from a
// package's manifest.json text), with their defaults, optionals and exact texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/upgrade.hpp"
#include "viz/tactile/raw_format.hpp"
#include "zarn/core/json/value.hpp"
#include "zarn/core/schemas/codec.hpp"

namespace zarn::cli {
namespace front_end_records_test {  // its own names in the unity unit it shares
namespace {

namespace schemas = core::schemas;
using report::FirmwareInfo;
using report::Latest;
using report::Manifest;
using report::ManifestDigest;
using viz::RawField;
using viz::RawFormat;

// Turns a read into one comparable string: the error text, or the marker "(read)" on success. An
// input that is accepted by mistake then shows up as an ordinary mismatch in the table check.
template <class T>
std::string text_error(std::string_view text) {
  auto r = schemas::from_json_text<T>(text);
  return r ? "(read)" : r.error().to_string();
}

// Parsed as the catalog client parses a response, then read as T.
template <class T>
std::string value_error(std::string_view text) {
  // Repeated keys are refused at this stage, before the record reader runs. The "parse: " prefix
  // keeps such a failure apart from a record error, which the tables below list without it.
  auto v = core::json::parse(text, {.unique_keys = true});
  if (!v) return "parse: " + v.error().to_string();
  auto r = schemas::from_json_value<T>(*v);
  return r ? "(read)" : r.error().to_string();
}

// For input that is expected to read: both `.value()` calls are unconditional, so a case meant to
// fail belongs in value_error. Unlike there, the parser is not asked to refuse repeated keys.
template <class T>
T read_value(std::string_view text) {
  return schemas::from_json_value<T>(core::json::parse(text).value()).value();
}

// One rejected input with its exact error text; the position is part of that text when the reader
// works on JSON text.
struct Case {
  std::string text;
  std::string error;
};

// ---- the fingertip format ----

const std::string kFields = R"("point_fields":[{"name":"fz","type":"i16","offset":0,"scale":0.01,"unit":"N"}],)"
                            R"("aggregate_stride":4,"aggregate_fields":[{"name":"t","type":"u32","offset":0}])";
// Must stay below kFields, since strings at namespace scope in one file are initialised in the
// order they are defined. The finished text has 223 characters, so one extra character after it is
// reported at column 224.
const std::string kFormat = R"({"v":1,"encoding":"point_array","point_count":2,"point_stride":2,)" + kFields + "}";

TEST(RawFieldRecord, DefaultsOptionalsAndTexts) {
  EXPECT_EQ(schemas::from_json_text<RawField>(R"({"name":"fx","type":"f32","offset":4})"),
            (RawField{"fx", "f32", 4, 1.0f, std::nullopt}));
  // A null `unit` reads as absent, the keys need not follow the declared order, and the unknown
  // key `x` is passed over together with its nested value.
  EXPECT_EQ(schemas::from_json_text<RawField>(R"({"unit":null,"offset":4,"type":"f32","name":"fx","x":[{}]})"),
            (RawField{"fx", "f32", 4, 1.0f, std::nullopt}));
  // The array form goes by position, so an absent `unit` still needs a null to hold its place.
  EXPECT_EQ(schemas::from_json_text<RawField>(R"(["fx","f32",4,0.5,null])"), (RawField{"fx", "f32", 4, 0.5f, std::nullopt}));
  EXPECT_EQ(schemas::from_json_text<RawField>(R"(["fx","f32",4,0.5,"mN"])"), (RawField{"fx", "f32", 4, 0.5f, "mN"}));
  // Columns count from 1. In the repeated `name` case the first pair and its comma fill columns 1
  // to 13 and the second key ends at 19, so the fault is raised at the key, before its value.
  // `scale` has a default but is not optional: left out it becomes 1.0, while null is an error.
  // Three array elements are reported as length 4 because the defaulted `scale` is counted before
  // `unit` is missed.
  const std::vector<Case> cases = {
      {R"({"name":"fx","type":"f32","offset":4,"scale":null})", "invalid type: null, expected f32 at line 1 column 49"},
      {R"({"name":"fx","type":"f32"})", "missing field `offset` at line 1 column 26"},
      {R"({"name":"fx","type":"f32","offset":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {R"({"name":"fx","name":"fy","type":"f32","offset":4})", "duplicate field `name` at line 1 column 19"},
      {R"({"name":"fx","type":"f32","offset":4,"unit":"N","unit":"N"})", "duplicate field `unit` at line 1 column 54"},
      // The array form defaults nothing it can not skip: the optional `unit` is the element that is missing.
      {R"(["fx","f32",4])", "invalid length 4, expected struct RawField with 5 elements at line 1 column 14"},
      {R"(["fx","f32",4,0.5])", "invalid length 4, expected struct RawField with 5 elements at line 1 column 18"},
      {R"(["fx","f32",4,0.5,null,1])", "trailing characters at line 1 column 24"},
      {R"("fx")", "invalid type: string \"fx\", expected struct RawField at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<RawField>(c.text), c.error) << c.text;
}

TEST(RawFormatRecord, RequiredOptionalAndTrailingTexts) {
  // Kept as the whole result, not unwrapped, because the unknown-key check further down compares a
  // second read with it.
  auto minimal = schemas::from_json_text<RawFormat>(kFormat);
  // ASSERT, not EXPECT: the next check dereferences the result, so the test has to end here if the
  // read failed.
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  EXPECT_EQ(*minimal, (RawFormat{.v = 1,
                                 .encoding = "point_array",
                                 .point_count = 2,
                                 .point_stride = 2,
                                 .point_fields = {{"fz", "i16", 0, 0.01f, "N"}},
                                 .aggregate_stride = 4,
                                 .aggregate_fields = {{"t", "u32", 0, 1.0f, std::nullopt}}}));

  // The object is left open after 222 characters, so a case appends its own fields and the closing
  // brace. Error columns follow from that length: `,"v"` adds four characters, which puts the
  // repeated key at column 226.
  const std::string head = R"({"v":1,"encoding":"point_array","point_count":2,"point_stride":2,)" + kFields;
  auto placed = schemas::from_json_text<RawFormat>(
      head + R"(,"unit":"N","positions":[[0,0,1],[0,0.5,1]],"point_rpy":null,"base_xyz":[1,2,3],"base_rpy":[0,0,0]})");
  ASSERT_TRUE(placed.has_value()) << placed.error().to_string();
  EXPECT_EQ(placed->unit, "N");
  // Exact comparison works here because 0, 0.5 and 1 have exact float values.
  EXPECT_EQ(placed->positions, (std::vector<std::array<float, 3>>{{0, 0, 1}, {0, 0.5f, 1}}));
  EXPECT_EQ(placed->point_rpy, std::nullopt);
  EXPECT_EQ(placed->base_xyz, (std::array<float, 3>{1, 2, 3}));

  // An unknown key is skipped however deep it nests: the nesting budget is for what is read.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Equality with `minimal` shows that the 200 skipped levels neither fail the read nor leave
  // anything in the record.
  EXPECT_EQ(schemas::from_json_text<RawFormat>(head + R"(,"vendor":)" + deep + "}"), minimal);

  // Fixed-length arrays fail at different points. One that is too long stops at the first surplus
  // element, the `4` of `base_xyz` at column 242; one that is too short is noticed at its closing
  // bracket, column 249. The seven-element record holds the required fields, yet the positional
  // form also wants the five optional ones.
  const std::vector<Case> cases = {
      {R"({"v":1,"encoding":"point_array","point_count":2,"point_stride":2,"point_fields":[],"aggregate_stride":4})",
       "missing field `aggregate_fields` at line 1 column 104"},
      {R"({"point_count":2,"point_stride":2,)" + kFields + "}", "missing field `v` at line 1 column 192"},
      {head + R"(,"base_xyz":[1,2,3,4]})", "trailing characters at line 1 column 242"},
      {head + R"(,"positions":[[0,0,1],[0,0]]})", "invalid length 2, expected an array of length 3 at line 1 column 249"},
      {head + R"(,"v":1})", "duplicate field `v` at line 1 column 226"},
      {kFormat + "x", "trailing characters at line 1 column 224"},
      {R"([1,"point_array",2,2,[],4,[]])",
       "invalid length 7, expected struct RawFormat with 12 elements at line 1 column 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<RawFormat>(c.text), c.error) << c.text;
  // The same seven values followed by five nulls make up the 12 elements, and the record reads.
  EXPECT_EQ(schemas::from_json_text<RawFormat>(R"([1,"point_array",2,2,[],4,[],null,null,null,null,null])")->v, 1u);
}

// ---- the firmware catalog ----

const std::string kDigest = R"({"value":"ab12","algorithm":"sha256"})";
// Splices the digest in as a nested object, so kDigest has to be defined first.
const std::string kManifest = R"({"version":"2.1.0","digest":)" + kDigest + "}";
// Both arguments are pasted in as raw JSON, not quoted. A caller chooses the JSON type by what it
// passes: `1024` is a number, `"1024"` with its quotes a string, and `null` a null.
std::string entry(std::string_view manifest, std::string_view file_size = "1024") {
  return R"({"id":"fw-1","device_type_code":"ZH2","version":"v2.1.0","file_size":)" + std::string(file_size) +
         R"(,"sha256":"ab12","manifest":)" + std::string(manifest) + R"(,"download_url":"https://fw.example.invalid/1"})";
}

TEST(ManifestRecord, DefaultsAndTheFreeReleaseNotes) {
  // Only the two required fields are given; the rest must come out as the defaults that the
  // serialised text below spells out: empty strings, a size of 0 and null notes.
  const Manifest minimal{.version = "2.1.0", .digest = {"ab12", "sha256"}};
  EXPECT_EQ(read_value<Manifest>(kManifest), minimal);
  EXPECT_EQ(schemas::from_json_text<Manifest>(kManifest), minimal);
  EXPECT_TRUE(minimal.release_notes.is_null());
  // The array may stop after the digest because the three fields behind it have defaults.
  // `device_type` has one too, but it stands before the digest, so an empty string must hold its
  // place.
  EXPECT_EQ(read_value<Manifest>(R"(["2.1.0","",)" + kDigest + "]"), minimal);

  // Held as received, numbers keeping their text, through either reader and the writers.
  const std::string notes = R"({"en-US":{"update_description":"x"},"n":1.50})";
  // The notes come first here, while the writer puts them last: output follows the record's field
  // order, not the order of the input.
  const std::string text = R"({"release_notes":)" + notes + R"(,"version":"2.1.0","digest":)" + kDigest + "}";
  for (const Manifest& m : {read_value<Manifest>(text), schemas::from_json_text<Manifest>(text).value()}) {
    EXPECT_EQ(core::json::dump(m.release_notes), notes);
    EXPECT_EQ(schemas::serialize_json(m),
              R"({"version":"2.1.0","device_type":"","digest":)" + kDigest +
                  R"(,"size":0,"release_date":"","release_notes":)" + notes + "}");
    // Round trip through a JSON value: nothing may be lost, the notes included.
    EXPECT_EQ(schemas::from_json_value<Manifest>(schemas::to_json_value(m)), m);
  }
  // The notes have no fixed shape, so a bare string is accepted where the earlier input had an
  // object.
  EXPECT_EQ(read_value<Manifest>(R"({"release_notes":"plain","version":"1","digest":)" + kDigest + "}").release_notes,
            core::json::Value("plain"));

  // These errors carry no line or column, because a parsed value no longer knows its place in the
  // text. With several required fields absent, the first in record order is named: `{"size":3}`
  // lacks both `version` and `digest` and reports `version`. `["2.1.0"]` gives length 2, since
  // `device_type` is defaulted and counted before the digest is missed.
  const std::vector<Case> cases = {
      {R"({"version":"2.1.0"})", "missing field `digest`"},
      {R"({"size":3})", "missing field `version`"},
      {R"(["2.1.0"])", "invalid length 2, expected struct Manifest with 6 elements"},
      {"[]", "invalid length 0, expected struct Manifest with 6 elements"},
      {R"(["2.1.0","",)" + kDigest + R"(,0,"",null,7])", "invalid length 7, expected fewer elements in array"},
      {R"({"version":"2.1.0","digest":{"value":"ab12"}})", "missing field `algorithm`"},
      {R"({"version":"2.1.0","digest":)" + kDigest + R"(,"size":-1})",
       "invalid value: number `-1` at `size`, expected u64 (an integer from 0 to 18446744073709551615)"},
      {"null", "invalid type: null, expected struct Manifest"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Manifest>(c.text), c.error) << c.text;
  // manifest.json is JSON text: the same faults, with their positions.
  EXPECT_EQ(text_error<Manifest>(R"({"version":"2.1.0"})"), "missing field `digest` at line 1 column 19");
  // Here the text reader itself catches the repeat, with no strict parse before it. The first
  // pair, its comma and the opening brace take 15 columns, and the second key ends at 24.
  EXPECT_EQ(text_error<Manifest>(R"({"version":"1","version":"2"})"), "duplicate field `version` at line 1 column 24");
}

TEST(FirmwareInfoRecord, EntriesTheListAndLatest) {
  const FirmwareInfo expected{.id = "fw-1",
                              .device_type_code = "ZH2",
                              .version = "v2.1.0",
                              .file_size = 1024,
                              .sha256 = "ab12",
                              .manifest = {.version = "2.1.0", .digest = {"ab12", "sha256"}},
                              .download_url = "https://fw.example.invalid/1"};
  EXPECT_EQ(read_value<FirmwareInfo>(entry(kManifest)), expected);
  // `file_size` must be written as a plain integer: a quoted number and `1024.0` are both refused,
  // though the latter has a whole value. 18446744073709551616 is one above the largest u64, so it
  // must fail instead of wrapping to 0. A fault inside the nested manifest fails the whole entry.
  const std::vector<Case> cases = {
      {entry("null"), "invalid type: null, expected struct Manifest"},
      {entry(kManifest, R"("1024")"), "invalid type: string \"1024\", expected u64"},
      {entry(kManifest, "1024.0"),
       "invalid value: number `1024.0` at `file_size`, expected u64 (an integer from 0 to 18446744073709551615)"},
      {entry(kManifest, "18446744073709551616"),
       "invalid value: number `18446744073709551616` at `file_size`, expected u64 (an integer from 0 to "
       "18446744073709551615)"},
      {R"({"id":"fw-1"})", "missing field `device_type_code`"},
      {R"(["fw-1"])", "invalid length 1, expected struct FirmwareInfo with 7 elements"},
      {"\"fw-1\"", "invalid type: string \"fw-1\", expected struct FirmwareInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<FirmwareInfo>(c.text), c.error) << c.text;

  // The unknown `extra` is ignored, nested content and all.
  EXPECT_EQ(read_value<Latest>(R"({"uuid":"fw-1","extra":{"x":[1]}})"), Latest{"fw-1"});
  EXPECT_EQ(value_error<Latest>("{}"), "missing field `uuid`");
  EXPECT_EQ(value_error<Latest>("[]"), "invalid length 0, expected struct Latest with 1 element");
  EXPECT_EQ(value_error<ManifestDigest>("[\"ab\"]"), "invalid length 1, expected struct ManifestDigest with 2 elements");
}

TEST(FirmwareInfoRecord, TheListReaderAndARepeatedKey) {
  // Takes the bare array, not the response object around it.
  const auto list = [](std::string_view data) {
    return report::firmware_list_from_json_value(core::json::parse(data).value());
  };
  EXPECT_EQ(list("[]"), std::vector<FirmwareInfo>{});
  auto two = list("[" + entry(kManifest) + "," + entry(kManifest, "7") + "]");
  ASSERT_TRUE(two.has_value()) << two.error().to_string();
  ASSERT_EQ(two->size(), 2u);
  // The second entry alone has size 7, so this also checks that the list keeps its order.
  EXPECT_EQ((*two)[1].file_size, 7u);
  // One bad entry fails the whole list; the valid entry before it is not returned.
  EXPECT_EQ(list("[" + entry(kManifest) + "," + entry("null") + "]").error().to_string(),
            "invalid type: null, expected struct Manifest");
  EXPECT_EQ(list("{}").error().to_string(), "invalid type: map, expected a sequence");

  // A response naming `data` twice is refused before anything of it is read.
  auto repeated = core::json::parse(R"({"data":[],"data":[)" + entry(kManifest) + "]}", {.unique_keys = true});
  ASSERT_FALSE(repeated.has_value());
  // The fault is placed at the end of the second `data` key: brace 1, first pair up to column 10,
  // comma 11, key 12 to 17.
  EXPECT_EQ(repeated.error().to_string(), "duplicate field `data` at line 1 column 17");
}

TEST(FirmwareInfoRecord, ReleaseSummaryLine) {
  const auto summary = [](std::string_view notes) {
    return report::release_summary_line(Manifest{.release_notes = core::json::parse(notes).value()});
  };
  // An empty `line` means the notes yield no summary, which is a normal outcome and not an error.
  struct SummaryCase {
    std::string notes;
    std::optional<std::string> line;
  };
  // The first case walks the rules: the `**Heading**` line and the blank line are passed over, the
  // bullet and the spaces around "Faster grip" are trimmed, and "second" is left out. English wins
  // when Chinese is present too. Notes of another shape, such as a number or a bare string, give
  // no line.
  const std::vector<SummaryCase> cases = {
      {R"({"en-US":{"update_description":"**Heading**\n\n  *  Faster grip \nsecond"}})", "Faster grip"},
      {R"({"en-US":{"update_description":"plain"},"zh-CN":{"update_description":"x"}})", "plain"},
      {R"({"en-US":{"update_description":"  \n**only headings**"}})", std::nullopt},
      {R"({"en-US":{"update_description":7}})", std::nullopt},
      {R"({"en-US":"text"})", std::nullopt},
      {R"("text")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.notes), c.line) << c.notes;
}

}  // namespace
}  // namespace front_end_records_test
}  // namespace zarn::cli
