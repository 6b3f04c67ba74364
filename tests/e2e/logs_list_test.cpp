// `zarn logs path` and `zarn logs list` on a log directory of dated files, as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <zarn/nlohmann_json.hpp>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace logs_list_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// A date `back` days before today (UTC, the zone the runs are given), as "YYYY-MM-DD".
std::string utc_date(int back) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(back) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void write_bytes(const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }

// Golden texts write the dates as {today}, {yesterday} and {old}, and the log directory as LOGDIR.
std::string golden(const std::string& name, const fs::path& logs) {
  std::string text = read_file(std::string(ZARN_E2E_GOLDEN_DIR) + "/" + name);
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"{today}", utc_date(0)}, {"{yesterday}", utc_date(1)}, {"{old}", utc_date(10)}, {"LOGDIR", logs.string()}};
  for (const auto& [key, value] : keys) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

class LogsList : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.set_env("TZ", "UTC");
    fs::create_directories(home_.logs());
    write_bytes(file("sdk", 0, "log"), 1024);
    write_bytes(file("stderr", 0, "log"), 1025);
    write_bytes(file("device", 0, "bin"), 64);  // a dump: counted, never listed
    write_bytes(file("extra", 1, "log"), 5);     // a source of its own
    {
      std::ofstream big(file("verude", 1, "log"), std::ios::binary);
    }
    fs::resize_file(file("verude", 1, "log"), 3ull << 30);  // sparse
    write_bytes(file("cli", 10, "jsonl"), 10);
    write_bytes(home_.logs() / "notes.txt", 3);  // no date in its name
  }

  fs::path file(const std::string& source, int back, const std::string& ext) const {
    return home_.logs() / (source + "_" + utc_date(back) + "." + ext);
  }
  // The run writes today's event log before it lists; its size is its own, so that row is left out of what is
  // compared (it is never the widest of its columns, and sorts last).
  std::string today_cli() const { return "cli_" + utc_date(0) + ".jsonl"; }
  std::string without_own_log(const std::string& human) const {
    std::istringstream in(human);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(today_cli()) == std::string::npos) out += line + "\n";
    }
    return out;
  }
  nlohmann::json without_own_log(nlohmann::json report) const {
    auto& files = report["files"];
    for (auto it = files.begin(); it != files.end();) {
      it = (*it)["file_name"] == today_cli() ? files.erase(it) : it + 1;
    }
    return report;
  }
  std::vector<std::string> names(const nlohmann::json& report) const {
    std::vector<std::string> out;
    for (const auto& f : report["files"]) out.push_back(f["file_name"]);
    return out;
  }

  ZarnHome home_;
};

TEST_F(LogsList, EveryTextLogInThreeModes) {
  const Outcome human = home_.run({"logs", "list"});
  ASSERT_EQ(human.code, 0) << human.err;
  EXPECT_EQ(without_own_log(human.out), golden("logs_list.human", home_.logs()));

  const auto expected = nlohmann::json::parse(golden("logs_list.json", home_.logs()));
  const Outcome json = home_.run({"--json", "logs", "list"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"directory\": ")) << json.out;
  EXPECT_EQ(without_own_log(nlohmann::json::parse(json.out)), expected);
  const Outcome jsonl = home_.run({"--jsonl", "logs", "list"});
  ASSERT_EQ(jsonl.code, 0) << jsonl.err;
  EXPECT_EQ(std::count(jsonl.out.begin(), jsonl.out.end(), '\n'), 1) << jsonl.out;
  EXPECT_EQ(without_own_log(nlohmann::json::parse(jsonl.out)), expected);
}

TEST_F(LogsList, DaysAndSources) {
  struct Case {
    std::vector<std::string> args;
    std::string date_range;
    std::vector<std::string> files;  // today's event log left out
    std::size_t total;
  };
  const std::string today = utc_date(0);
  const std::vector<Case> cases = {
      {{"--days", "1"}, today + " .. " + today, {"sdk_" + today + ".log", "stderr_" + today + ".log"}, 4},
      {{"--days", "2"}, utc_date(1) + " .. " + today,
       {"verude_" + utc_date(1) + ".log", "extra_" + utc_date(1) + ".log", "sdk_" + today + ".log",
        "stderr_" + today + ".log"},
       6},
      {{"--days", "4294967295"}, "up to " + today, {}, 0},  // `files`, `total`: not checked
      {{"--source", " SDK ", "--source", "sdk"}, "up to " + today, {"sdk_" + today + ".log"}, 1},
      {{"--source", "STDERR"}, "up to " + today, {"stderr_" + today + ".log"}, 1},
      {{"--source", "cli", "--source", "sdk", "--days", "1"}, today + " .. " + today, {"sdk_" + today + ".log"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--jsonl", "logs", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = home_.run(args);
    ASSERT_EQ(r.code, 0) << c.args[1] << r.err;
    const auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["date_range"], c.date_range) << c.args[1];
    if (c.total == 0) continue;
    EXPECT_EQ(names(without_own_log(report)), c.files) << c.args[1];
    EXPECT_EQ(report["total"], c.total) << c.args[1];
  }
}

TEST_F(LogsList, SourcesRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"DeVice", "error: `--source device` is not supported; dumps are excluded from listing by default\n"},
      {" Nope ", "error: unknown log source: `nope` (valid: sdk, verude, stderr, cli)\n"},
  };
  for (const auto& [value, text] : cases) {
    const Outcome r = home_.run({"logs", "list", "--source", "sdk", "--source", value});
    EXPECT_EQ(r.code, 1) << value;
    EXPECT_EQ(r.out, "") << value;
    EXPECT_TRUE(r.err.starts_with(text)) << r.err;
  }
}

TEST_F(LogsList, MissingOrEmptyDirectory) {
  home_.set_env("ZARN_LOGS_DIR", (home_.root() / "none").string());
  const Outcome missing = home_.run({"logs", "list"});
  // The run's own event log is written first, so the directory exists by the time it is read.
  ASSERT_EQ(missing.code, 0) << missing.err;
  EXPECT_NE(missing.out.find("Total files: 1  (shown: 1)"), std::string::npos) << missing.out;

  fs::create_directories(home_.root() / "empty");
  home_.set_env("ZARN_LOGS_DIR", (home_.root() / "empty").string());
  const Outcome empty = home_.run({"--json", "logs", "list", "--source", "sdk"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(nlohmann::json::parse(empty.out)["files"], nlohmann::json::array());
  const Outcome hint = home_.run({"logs", "list", "--source", "sdk"});
  EXPECT_TRUE(hint.out.ends_with("\nhint: no log files found\n")) << hint.out;
}

TEST(LogsPath, TheDirectoryInThreeModes) {
  ZarnHome home;
  const fs::path dir = home.root() / "not" / "yet";
  home.set_env("ZARN_LOGS_DIR", std::nullopt);
  const std::string def = (home.home() / ".zarn" / "logs").string();
  for (const auto& [logs_dir, expected] : {std::pair{std::optional<std::string>{}, def},
                                          {std::optional<std::string>{dir.string()}, dir.string()}}) {
    home.set_env("ZARN_LOGS_DIR", logs_dir);
    const Outcome human = home.run({"logs", "path"});
    EXPECT_EQ(human.code, 0) << human.err;
    EXPECT_EQ(human.out, expected + "\n");
    const Outcome json = home.run({"--json", "logs", "path"});
    EXPECT_EQ(json.out, "{\n  \"path\": " + nlohmann::json(expected).dump() + "\n}\n");
    const Outcome jsonl = home.run({"--jsonl", "logs", "path"});
    EXPECT_EQ(jsonl.out, "{\"path\":" + nlohmann::json(expected).dump() + "}\n");
  }
}

}  // namespace
}  // namespace logs_list_test
}  // namespace zarn::e2e
