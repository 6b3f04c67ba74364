// What a run of zarn records, seen from outside: the command event log and the usage events (start and exit
// themselves are in start_exit_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "event_log.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace event_log_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

// ---- the command event log ----

TEST(StartExit, StartAndEndRecords) {
  ZarnHome home;
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");  // no scan leaves the machine
  ASSERT_FALSE(fs::exists(home.logs()));  // created on the first record
  ASSERT_EQ(home.run({"resources", "--sn", "ZH2X", "--jsonl"}).code, 1);

  const auto files = log_files(home.logs());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(cli_\d{4}-\d{2}-\d{2}\.jsonl)")));
  const std::string text = read_file(files[0]);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find(": "), std::string::npos);  // compact

  const auto records = log_records(home.logs());
  ASSERT_EQ(records.size(), 2u);
  const Json argv = Json::array({ZARN_BINARY, "resources", "--sn", "ZH2X", "--jsonl"});
  const std::regex ts(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  const std::vector<std::string> top{"schema_version", "ts", "phase", "command"};

  const Json& start = records[0];
  EXPECT_EQ(keys_of(start), top);
  EXPECT_EQ(start["schema_version"], 1);
  EXPECT_EQ(start["phase"], "started");
  EXPECT_TRUE(std::regex_match(start["ts"].get<std::string>(), ts)) << start["ts"];
  EXPECT_EQ(start["command"], Json({{"argv", argv}}));

  const Json& end = records[1];
  EXPECT_EQ(keys_of(end), top);  // no device, no operation
  EXPECT_EQ(end["phase"], "finished");
  EXPECT_TRUE(std::regex_match(end["ts"].get<std::string>(), ts)) << end["ts"];
  EXPECT_EQ(keys_of(end["command"]), (std::vector<std::string>{"argv", "exit_code", "duration_s", "error"}));
  EXPECT_EQ(end["command"]["argv"], argv);
  EXPECT_EQ(end["command"]["exit_code"], 1);
  EXPECT_EQ(end["command"]["error"], "device transport disabled for tests");
  const double duration = end["command"]["duration_s"].get<double>();
  EXPECT_GE(duration, 0.0);
  EXPECT_LT(duration, 30.0);

  // Later runs append to the same file.
  home.run({"user", "list"});
  EXPECT_EQ(log_records(home.logs()).size(), 4u);
  EXPECT_EQ(log_files(home.logs()).size(), 1u);
}

TEST(StartExit, SubWritesNoEventLogButItsUsageEvent) {
  ZarnHome home;
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");  // no scan leaves the machine
  const Outcome r = home.run({"sub", "tactile", "--count", "3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(log_files(home.logs()).empty());
  EXPECT_TRUE(r.err.starts_with("error: device transport disabled for tests\n")) << r.err;
  EXPECT_EQ(count_of(telemetry_queue_text(home.home()), R"("topic":"tactile","frames":3)"), 1u)
      << "the sub session's own event, before the connect";
  EXPECT_EQ(count_of(telemetry_queue_text(home.home()),
                     R"("payload":{"command":"sub","result":"fail","exit_code":1,"target_kind":"auto",)"
                     R"("output_mode":"human","duration_ms":)"),
            1u);
}

TEST(StartExit, UsageEventAfterTheCommand) {
  ZarnHome home;
  home.run({"viz", "--sn", "ZH2X", "--json"});
  home.run({"doctor", "--list", "--jsonl"});
  const std::string queue = telemetry_queue_text(home.home());
  EXPECT_EQ(count_of(queue, R"("payload":{"command":"viz","result":"fail","exit_code":1,"target_kind":"sn",)"
                            R"("output_mode":"json","duration_ms":)"),
            1u);
  EXPECT_EQ(count_of(queue, R"({"command":"doctor","result":"success","exit_code":0,"target_kind":"none",)"
                            R"("output_mode":"jsonl")"),
            1u);
  EXPECT_EQ(count_of(queue, R"("plat_source":"cli","software_version":"2026.10.26")"), 4u);  // + sdk_init twice
  // Early answers never reach telemetry.
  ZarnHome quiet;
  quiet.run({"--version"});
  quiet.run({"completions", "bash"});
  quiet.run({"--bogus"});
  EXPECT_EQ(telemetry_queue_text(quiet.home()), "");
}

TEST(StartExit, TelemetrySwitchedOffSendsNothingAndTheCommandStillRuns) {
  ZarnHome home;
  home.set_env("ZARN_TELEMETRY_DISABLE", "1");
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");
  const Outcome r = home.run({"resources", "--sn", "ZH2X"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(telemetry_queue_text(home.home()), "");
  EXPECT_EQ(log_records(home.logs()).size(), 2u);
}

// The log directory cannot take the file: one warning per record, and the command's own result stands.
TEST(StartExit, UnwritableLogDirectoryWarnsAndTheCommandRuns) {
  ZarnHome home;
  const fs::path not_a_dir = home.root() / "file";
  std::ofstream(not_a_dir) << "x";
  fs::path read_only = home.root() / "read-only";
  fs::create_directories(read_only);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  if (geteuid() == 0) read_only = "/proc";  // root writes anywhere on an ordinary file system
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");

  for (const fs::path& dir : {read_only, not_a_dir, not_a_dir / "logs"}) {
    home.set_env("ZARN_LOGS_DIR", dir.string());
    const Outcome r = home.run({"resources", "--sn", "ZH2X"});
    EXPECT_EQ(r.code, 1) << dir;
    EXPECT_EQ(count_of(r.err, "warning: failed to write operation log: "), 2u) << dir << "\n" << r.err;
    EXPECT_NE(r.err.find("error: device transport disabled for tests\n"), std::string::npos);
    // The error report comes after the start record's warning and before the end record's.
    EXPECT_LT(r.err.find("warning:"), r.err.find("error:"));
    EXPECT_LT(r.err.find("error:"), r.err.rfind("warning:"));
  }
  EXPECT_EQ(read_file(not_a_dir), "x");
}

// ---- a closed standard output ----

}  // namespace
}  // namespace event_log_test
}  // namespace zarn::e2e
