// The param file's normal form, from a directory of inputs: "<case>.in.toml" opens with the device type and the
// expected dirty flag as comments ("# device_type = 1", "# dirty = true"), "<case>.out.toml" holds the normalised
// table (empty: the store has no file).

#include <gtest/gtest.h>

#include <cctype>

#include "params/file.hpp"
#include "params/support.hpp"
#include "support/time_text.hpp"
#include "zarn/sdk/params/normalize.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::sdk {
namespace fixture_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// One fixture pair held as text. Parsing is left to the test, so that malformed TOML fails under
// the name of its own case.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
  std::uint8_t device_type = 0;
  bool dirty = false;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// failure output would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Looks through the whole text and takes the first line with the prefix. The rest of that line
// comes back untrimmed, so "# dirty = true" followed by a space would not equal "true".
std::optional<std::string> header_value(const std::string& text, const std::string& name) {
  const std::string prefix = "# " + name + " = ";
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// YYYY-MM-DDTHH:MM:SS, then no fraction or one of 3, 6 or 9 digits, then "+00:00".
bool is_rfc3339_utc(std::string_view s) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The length check keeps s[i] in range for the loop below.
  if (s.size() < shape.size() || !s.ends_with("+00:00")) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A 'd' in the shape stands for one digit and any other character for itself. Only the form is
    // checked: month 99 would pass.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  // The part between the seconds and the six-character offset: 29 characters with ".418" give 29 -
  // 19 - 6 = 4. The subtraction cannot wrap, because a text under 25 characters would have its '+'
  // within the first 19, where the loop has already refused it.
  std::string_view fraction = s.substr(shape.size(), s.size() - shape.size() - 6);
  if (fraction.empty()) return true;
  if (fraction[0] != '.') return false;
  fraction.remove_prefix(1);
  const bool digits =
      std::all_of(fraction.begin(), fraction.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  // A lone "." leaves no digits, for which all_of is true; the size test is what refuses it.
  return digits && (fraction.size() == 3 || fraction.size() == 6 || fraction.size() == 9);
}

TEST(ParamFileStamp, IsUtcRfc3339WithAsFewFractionDigitsAsShowIt) {
  EXPECT_TRUE(is_rfc3339_utc(rfc3339_utc_now()));
  EXPECT_TRUE(is_rfc3339_utc("2026-03-01T09:15:02+00:00"));
  EXPECT_FALSE(is_rfc3339_utc("2026-03-01T09:15:02.4187+00:00"));
  EXPECT_FALSE(is_rfc3339_utc("2026-03-01T09:15:02Z"));
}

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  for (const auto& e : fs::directory_iterator(ZARN_PARAMS_FIXTURE_DIR)) {
    const std::string file = e.path().filename().string();
    const std::string suffix = ".in.toml";
    // The size comparison also skips a file called just ".in.toml", whose case name would be
    // empty.
    if (file.size() <= suffix.size() || !file.ends_with(suffix)) continue;
    Case c;
    c.name = file.substr(0, file.size() - suffix.size());
    c.input = *test::read_text(e.path());
    // A missing expectation becomes text that is not TOML, so it shows up in that case's test and
    // is not mistaken for an empty table.
    c.expected = test::read_text(e.path().parent_path() / (c.name + ".out.toml")).value_or("<missing .out.toml>");
    c.device_type = static_cast<std::uint8_t>(std::stoi(header_value(c.input, "device_type").value_or("0")));
    c.dirty = header_value(c.input, "dirty") == "true";
    cases.push_back(std::move(c));
  }
  // Directory iteration has no defined order; sorting keeps the order of the test instances
  // stable.
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return cases;
}

class ParamFileFixture : public test::HomeTest, public ::testing::WithParamInterface<Case> {};

// Checks the normaliser alone on a table first, then the same input through load and flush, so a
// failure shows which of the two layers is at fault.
TEST_P(ParamFileFixture, NormalisesAtLoadAndWritesTheNormalFormAtFlush) {
  const Case& c = GetParam();
  const ParamTable expected = test::parse_or_fail(c.expected);

  ParamTable table = test::parse_or_fail(c.input);
  EXPECT_EQ(param_store_normalize(c.device_type, table), c.dirty);
  EXPECT_EQ(table, expected);

  const std::string serial = "ZG1TEST01";
  const fs::path file = param_file("tester", serial);
  test::write_text(file, c.input);
  auto store = param_store_load(serial, "tester", c.device_type);
  ASSERT_TRUE(store) << store.error().to_string();
  EXPECT_EQ((*store)->is_dirty(), c.dirty);

  ASSERT_TRUE((*store)->flush("tester"));
  EXPECT_FALSE((*store)->is_dirty());
  const auto written = test::read_text(file);
  if (!c.dirty) {
    EXPECT_EQ(written, c.input) << "a clean store leaves its file alone";
  } else if (expected.empty()) {
    EXPECT_FALSE(fs::exists(file)) << "an empty store has no file";
  } else {
    ASSERT_TRUE(written);
    ParamTable on_disk = test::parse_or_fail(*written);
    // The flush adds meta with a time stamp that differs on every run. Taking it out of the table
    // lets the remainder be compared with the fixture.
    const auto meta = on_disk.extract("meta");
    ASSERT_FALSE(meta.empty());
    const auto& m = *meta.mapped().get_if<ParamTable>();
    EXPECT_EQ(m.at("device_sn"), ParamValue(serial));
    const auto* stamp = m.at("last_modified").get_if<std::string>();
    ASSERT_NE(stamp, nullptr);
    EXPECT_TRUE(is_rfc3339_utc(*stamp)) << *stamp;
    EXPECT_EQ(on_disk, expected);
  }
  EXPECT_EQ(leftovers_beside(file), std::vector<std::string>{});

  // What was written loads back clean.
  auto again = param_store_load(serial, "tester", c.device_type);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->is_dirty());
}

// GoogleTest allows only letters, digits and underscores in these names, so the fixture file names
// have to keep to them before ".in.toml".
INSTANTIATE_TEST_SUITE_P(Fixtures, ParamFileFixture, ::testing::ValuesIn(load_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace fixture_test
}  // namespace zarn::sdk
