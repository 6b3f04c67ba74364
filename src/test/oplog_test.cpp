// The command event log's records, the result size cap, the writer and the log directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <zarn/nlohmann_json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

#include "infra/log_dir.hpp"
#include "oplog/context.hpp"
#include "oplog/writer.hpp"
#include "test_support.hpp"

namespace zarn::cli {
namespace oplog_test {  // its own names in the unity unit it shares
namespace {

using Json = nlohmann::ordered_json;
using oplog::kResultLimit;

// A JSON string value whose compact text ("..." with the quotes) is `size` bytes of 'a'.
report::JsonValue string_of_compact_size(std::size_t size) { return Json(std::string(size - 2, 'a')); }

// A context holding the operation "doctor" (contexts hold a lock, so they do not move).
struct WithOperation : oplog::CommandContext {
  WithOperation() { oplog::set_operation_outcome(*this, "doctor", {}); }
};

TEST(OperationResult, StoredWholeUpToTheLimitAndAsATextPrefixBeyond) {
  WithOperation at_limit;
  oplog::set_operation_result(at_limit, string_of_compact_size(kResultLimit));
  auto op = *at_limit.layers().operation;
  EXPECT_FALSE(op.truncated);
  EXPECT_EQ(op.result->compact()->size(), kResultLimit);

  WithOperation over;
  oplog::set_operation_result(over, string_of_compact_size(kResultLimit + 1));
  op = *over.layers().operation;
  EXPECT_TRUE(op.truncated);
  // The compact text was "\"aaa…\"": its leading quote costs 2 inside a string, each 'a' 1, plus the two quotes.
  EXPECT_EQ(op.result->get(), Json("\"" + std::string(kResultLimit - 4, 'a')));
  EXPECT_LE(op.result->compact()->size(), kResultLimit);

  // A later outcome clears the result and the flag.
  oplog::set_operation_outcome(over, "rollback", {});
  op = *over.layers().operation;
  EXPECT_FALSE(op.result.has_value());
  EXPECT_FALSE(op.truncated);
}

TEST(OperationResult, IgnoredWithoutAnOperation) {
  oplog::CommandContext c;
  oplog::set_operation_result(c, Json(1));
  EXPECT_FALSE(c.layers().operation.has_value());
}

// The limit falls inside a character: the whole character is left out.
TEST(JsonStringPrefix, NeverSplitsACharacterOrAnEscape) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  const Case cases[] = {
      {"abc", 5, "abc"},                     // 2 + 3
      {"abcd", 5, "abc"},
      {"ab" + euro, 6, "ab"},                // the euro sign would need 7
      {"ab" + euro, 7, "ab" + euro},
      {"ab\"", 5, "ab"},                     // a quote takes 2
      {"ab\\n", 6, "ab\\"},                  // the backslash of an escape takes 2, its letter 1
      {"ab\\n", 5, "ab"},
      {std::string("a\x01", 2), 8, "a"},     // a raw control character takes 6
      {std::string("a\x01", 2), 9, std::string("a\x01", 2)},
      {"\xF0\x9F\x98\x80z", 6, "\xF0\x9F\x98\x80"},
      {"", 2, ""},
  };
  for (const auto& c : cases) {
    const std::string kept = oplog::json_string_prefix(c.text, c.limit);
    EXPECT_EQ(kept, c.kept) << c.text << " / " << c.limit;
    EXPECT_LE(Json(kept).dump().size(), c.limit) << c.text;
  }
}

TEST(CommandRecords, StartAndFinishLayers) {
  const auto args = test::argv_of("doctor --json");
  const Json start = Json::parse(oplog::to_json_line(oplog::begin_command_record(args)));
  EXPECT_EQ(start.dump(), R"({"schema_version":1,"ts":)" + start["ts"].dump() +
                              R"(,"phase":"started","command":{"argv":["zarn","doctor","--json"]}})");

  oplog::CommandContext c;
  oplog::set_operation_device(c, "ZH2A", "zarn_hand");
  oplog::set_operation_device(c, "ZH2B", "zarn_hand_2");  // the last call wins
  oplog::set_operation_outcome(c, "doctor", {{"zeta", Json(1)}, {"alpha", Json({{"k", "v"}})}});
  oplog::set_operation_result(c, Json::array({1, 2}));
  const oplog::Event end =
      oplog::finish_command_record(c, args, 0, std::chrono::milliseconds(1500), std::nullopt);
  const Json j = Json::parse(oplog::to_json_line(end));
  EXPECT_EQ(j["command"].dump(), R"({"argv":["zarn","doctor","--json"],"exit_code":0,"duration_s":1.5})");
  EXPECT_EQ(j["device"].dump(), R"({"sn":"ZH2B","device_type":"zarn_hand_2"})");
  // The fields flattened in ascending key order between the label and the result; no `truncated` when clear.
  EXPECT_EQ(j["event"].dump(), R"({"op":"doctor","alpha":{"k":"v"},"zeta":1,"result":[1,2]})");

  const oplog::Event failed = oplog::finish_command_record(oplog::CommandContext{}, args, 2,
                                                           std::chrono::nanoseconds(1'000'000'001), "bad: cause");
  EXPECT_EQ(Json::parse(oplog::to_json_line(failed))["command"].dump(),
            R"({"argv":["zarn","doctor","--json"],"exit_code":2,"duration_s":1.000000001,"error":"bad: cause"})");
}

TEST(CommandRecords, ArgumentsThatAreNotUtf8AreKept) {
  const std::vector<std::string> args{"zarn", "user", "export", "caf\xE9"};
  const Json j = Json::parse(oplog::to_json_line(oplog::begin_command_record(args)));
  EXPECT_EQ(j["command"]["argv"][3], "caf\xEF\xBF\xBD");
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("zarn-oplog-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(LogDir, EnvironmentThenHomeThenPasswordDatabase) {
  {
    ScopedEnv logs("ZARN_LOGS_DIR", "relative/logs");  // used unchanged
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(*infra::resolve_log_dir(), "relative/logs");
  }
  {
    // As text, each byte that is not UTF-8 becomes U+FFFD; overlong forms and surrogates count as not UTF-8.
    ScopedEnv logs("ZARN_LOGS_DIR", "/l/caf\xE9/\xC0\xAF/\xED\xA0\x80/\xE2\x82\xAC");
    EXPECT_EQ(*infra::log_dir_text(), "/l/caf\uFFFD/\uFFFD\uFFFD/\uFFFD\uFFFD\uFFFD/\u20AC");
  }
  // Empty counts as unset: never the working directory.
  for (const std::optional<std::string>& logs_value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv logs("ZARN_LOGS_DIR", logs_value);
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(*infra::resolve_log_dir(), "/h/.zarn/logs");
    EXPECT_EQ(*infra::log_dir_text(), "/h/.zarn/logs");
    EXPECT_EQ(infra::operation_log_path()->parent_path(), "/h/.zarn/logs");
  }
  ScopedEnv logs("ZARN_LOGS_DIR", std::nullopt);
  for (const std::optional<std::string>& home_value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", home_value);
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(*infra::resolve_log_dir(), std::filesystem::path(pw->pw_dir) / ".zarn" / "logs");
  }
}

TEST(LogDir, DailyFileNameInLocalTime) {
  using namespace std::chrono;
  const auto at = sys_days{2026y / March / 7} + 23h + 59min;
  for (const auto& [zone, name] : {std::pair{"UTC", "cli_2026-03-07.jsonl"}, {"UTC-3", "cli_2026-03-08.jsonl"}}) {
    ScopedEnv tz("TZ", zone);
    tzset();
    EXPECT_EQ(infra::operation_log_file_name(at), name) << zone;
  }
  tzset();
}

TEST(OperationLogWriter, AppendsLinesAndCreatesTheDirectory) {
  TempDir dir;
  const auto file = dir.path / "a" / "b" / "cli_2026-03-07.jsonl";
  WithOperation c;
  oplog::set_operation_result(c, string_of_compact_size(kResultLimit + 10));
  oplog::append_operation_log(file, oplog::begin_command_record(test::argv_of("doctor")));
  oplog::append_operation_log(file, oplog::finish_command_record(c, test::argv_of("doctor"), 0, {}, std::nullopt));

  std::ifstream in(file);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["event"]["truncated"], true);
  EXPECT_LE(lines[1]["event"]["result"].dump().size(), kResultLimit);
}

TEST(OperationLogWriter, FailuresAreWarnings) {
  TempDir dir;
  std::ofstream(dir.path / "file") << "x";
  testing::internal::CaptureStderr();
  oplog::append_operation_log(std::nullopt, oplog::begin_command_record(test::argv_of("devices")));
  oplog::append_operation_log(dir.path / "file" / "cli.jsonl", oplog::begin_command_record(test::argv_of("devices")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("warning: failed to write operation log: could not determine log directory\n"
                      "warning: failed to write operation log: failed to create directory ",
                      0),
            0u)
      << err;
}

}  // namespace
}  // namespace oplog_test
}  // namespace zarn::cli
