// The param file's normal form, from a directory of inputs: "<case>.in.toml" opens with the device type and the
// expected dirty flag as comments ("# device_type = 1", "# dirty = true"), "<case>.out.toml" holds the normalised
// table (empty: the store has no file).

#include <gtest/gtest.h>

#include <regex>

#include "params/support.hpp"
#include "zarn/sdk/params/normalize.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::sdk {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::string input;
  std::string expected;
  std::uint8_t device_type = 0;
  bool dirty = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::optional<std::string> header_value(const std::string& text, const std::string& name) {
  const std::regex re("^# " + name + " = (\\S+)$");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, re)) return m[1].str();
  }
  return std::nullopt;
}

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  for (const auto& e : fs::directory_iterator(ZARN_PARAMS_FIXTURE_DIR)) {
    const std::string file = e.path().filename().string();
    const std::string suffix = ".in.toml";
    if (file.size() <= suffix.size() || !file.ends_with(suffix)) continue;
    Case c;
    c.name = file.substr(0, file.size() - suffix.size());
    c.input = *test::read_text(e.path());
    c.expected = test::read_text(e.path().parent_path() / (c.name + ".out.toml")).value_or("<missing .out.toml>");
    c.device_type = static_cast<std::uint8_t>(std::stoi(header_value(c.input, "device_type").value_or("0")));
    c.dirty = header_value(c.input, "dirty") == "true";
    cases.push_back(std::move(c));
  }
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return cases;
}

class ParamFileFixture : public test::HomeTest, public ::testing::WithParamInterface<Case> {};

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
    const auto meta = on_disk.extract("meta");
    ASSERT_FALSE(meta.empty());
    const auto& m = *meta.mapped().get_if<ParamTable>();
    EXPECT_EQ(m.at("device_sn"), ParamValue(serial));
    const auto* stamp = m.at("last_modified").get_if<std::string>();
    ASSERT_NE(stamp, nullptr);
    EXPECT_TRUE(std::regex_match(*stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << *stamp;
    EXPECT_EQ(on_disk, expected);
  }
  EXPECT_EQ(leftovers_beside(file), std::vector<std::string>{});

  // What was written loads back clean.
  auto again = param_store_load(serial, "tester", c.device_type);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->is_dirty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParamFileFixture, ::testing::ValuesIn(load_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarn::sdk
