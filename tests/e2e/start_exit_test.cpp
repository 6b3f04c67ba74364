// Program start and exit, seen from outside: exit codes, the error reports, the command event log, the usage
// events and a closed standard output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>

#include "zarn_process.hpp"

namespace zarn::e2e {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The event log files of the log directory.
std::vector<fs::path> log_files(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

std::vector<Json> log_records(const fs::path& dir) {
  std::vector<Json> records;
  for (const auto& file : log_files(dir)) {
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
  }
  return records;
}

// Every queued usage event, as the text of the queue files (each a gzip stream of framed records).
std::string telemetry_queue_text(const fs::path& home) {
  std::string text;
  const fs::path queue = home / ".zarn" / "telemetry" / "cli" / "queue";
  if (!fs::is_directory(queue)) return text;
  for (const auto& entry : fs::directory_iterator(queue)) {
    gzFile f = gzopen(entry.path().c_str(), "rb");
    if (f == nullptr) continue;
    char buf[4096];
    for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    gzclose(f);
    text += '\n';
  }
  return text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// ---- exit codes ----

struct ExitCase {
  std::vector<std::string> args;
  int code;
  bool logged;  // the command ran: its two event-log records were written
};

TEST(StartExit, ExitCodes) {
  const ExitCase cases[] = {
      {{"--version"}, 0, false},
      {{"--version", "devices"}, 0, false},       // the command is not run
      {{"-h"}, 0, false},
      {{"devices", "--help"}, 0, false},
      {{"completions", "zsh"}, 0, false},
      {{}, 2, false},                             // bare zarn: the help, as a usage error
      {{"--bogus"}, 2, false},
      {{"--long"}, 2, false},
      {{"--long", "devices"}, 2, false},
      {{"--json", "--jsonl", "devices"}, 2, false},
      {{"get"}, 2, false},                        // a command that needs input, given none
      {{"completions"}, 2, false},
      {{"completions", "tcsh"}, 2, false},
      {{"sub", "topic", "--count", "-1"}, 2, false},
      {{"doctor"}, 1, true},                   // not part of this build yet
      {{"logs", "export", "--days", "3"}, 1, true},
      {{"upgrade", "rollback", "--sn", "ZH2X"}, 1, true},
  };
  for (const auto& c : cases) {
    ZarnHome home;
    const Outcome r = home.run(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
    EXPECT_EQ(log_records(home.logs()).size(), c.logged ? 2u : 0u) << line;
  }
}

TEST(StartExit, HelpAndVersionGoToStdoutErrorsToStderr) {
  ZarnHome home;
  const Outcome version = home.run({"--version"});
  EXPECT_NE(version.out.find("version: 2026.10.26"), std::string::npos);
  EXPECT_EQ(version.err, "");
  const Outcome bare = home.run({});
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: zarn [OPTIONS] [COMMAND]"), std::string::npos);
  const Outcome unavailable = home.run({"doctor"});
  EXPECT_EQ(unavailable.out, "");
  // An error the front end knows: no reinstall hint.
  EXPECT_EQ(unavailable.err, "error: `zarn doctor` is not available in this build\n");
}

TEST(StartExit, LongOnlyWithVersion) {
  ZarnHome home;
  const Outcome alone = home.run({"--long"});
  EXPECT_EQ(alone.code, 2);
  EXPECT_EQ(alone.err.rfind("error: --long requires --version\n", 0), 0u);
  const Outcome json = home.run({"--long", "--json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(Json::parse(json.err)["error"]["message"].get<std::string>().rfind("error: --long requires --version", 0),
            0u);
  const Outcome with = home.run({"--version", "--long", "--jsonl"});
  EXPECT_EQ(with.code, 0);
  const Json report = Json::parse(with.out);
  EXPECT_EQ(report["commit"].get<std::string>().size(), 40u);
  EXPECT_EQ(std::count(with.out.begin(), with.out.end(), '\n'), 1);
}

TEST(StartExit, JsonErrorObjectOnStderr) {
  ZarnHome home;
  const Outcome pretty = home.run({"doctor", "--json"});
  EXPECT_EQ(pretty.code, 1);
  EXPECT_EQ(pretty.out, "");
  EXPECT_EQ(pretty.err.rfind("{\n  \"error\": {\n    \"argv\": [", 0), 0u);
  const Json object = Json::parse(pretty.err);
  EXPECT_EQ(keys_of(object["error"]), (std::vector<std::string>{"argv", "message"}));
  EXPECT_EQ(object["error"]["argv"], Json::array({ZARN_BINARY, "doctor", "--json"}));
  EXPECT_EQ(object["error"]["message"], "`zarn doctor` is not available in this build");

  const Outcome line = home.run({"--jsonl", "logs", "export"});
  EXPECT_EQ(line.code, 1);
  EXPECT_EQ(std::count(line.err.begin(), line.err.end(), '\n'), 1);
  EXPECT_EQ(Json::parse(line.err)["error"]["message"], "`zarn logs export` is not available in this build");

  // A parser error in a JSON mode: the parser's own text, exit 2.
  const Outcome parse = home.run({"ping", "--sn", "A", "--address", "B", "--jsonl"});
  EXPECT_EQ(parse.code, 2);
  EXPECT_EQ(std::count(parse.err.begin(), parse.err.end(), '\n'), 1);
  EXPECT_EQ(Json::parse(parse.err)["error"]["message"].get<std::string>().rfind("error: the argument '--sn <SN>'", 0),
            0u);
}

TEST(StartExit, BareZarn) {
  ZarnHome home;
  const Outcome human = home.run({});
  EXPECT_EQ(human.code, 2);
  EXPECT_NE(human.err.find("Commands:\n  devices"), std::string::npos);
  const Outcome json = home.run({"--json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_EQ(Json::parse(json.err)["error"]["message"].get<std::string>().rfind("error: a subcommand is required", 0),
            0u);
  // Nothing ran: no event log, no usage event.
  EXPECT_TRUE(log_files(home.logs()).empty());
  EXPECT_EQ(telemetry_queue_text(home.home()), "");
}

// ---- the command event log ----

TEST(StartExit, StartAndEndRecords) {
  ZarnHome home;
  ASSERT_FALSE(fs::exists(home.logs()));  // created on the first record
  ASSERT_EQ(home.run({"doctor", "--jsonl"}).code, 1);

  const auto files = log_files(home.logs());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(cli_\d{4}-\d{2}-\d{2}\.jsonl)")));
  const std::string text = read_file(files[0]);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.find(": "), std::string::npos);  // compact

  const auto records = log_records(home.logs());
  ASSERT_EQ(records.size(), 2u);
  const Json argv = Json::array({ZARN_BINARY, "doctor", "--jsonl"});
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
  EXPECT_EQ(end["command"]["error"], "`zarn doctor` is not available in this build");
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
  EXPECT_EQ(count_of(queue, R"({"command":"doctor","result":"fail","exit_code":1,"target_kind":"none",)"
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
  const Outcome r = home.run({"doctor"});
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

  for (const fs::path& dir : {read_only, not_a_dir, not_a_dir / "logs"}) {
    home.set_env("ZARN_LOGS_DIR", dir.string());
    const Outcome r = home.run({"doctor"});
    EXPECT_EQ(r.code, 1) << dir;
    EXPECT_EQ(count_of(r.err, "warning: failed to write operation log: "), 2u) << dir << "\n" << r.err;
    EXPECT_NE(r.err.find("error: `zarn doctor` is not available in this build\n"), std::string::npos);
    // The error report comes after the start record's warning and before the end record's.
    EXPECT_LT(r.err.find("warning:"), r.err.find("error:"));
    EXPECT_LT(r.err.find("error:"), r.err.rfind("warning:"));
  }
  EXPECT_EQ(read_file(not_a_dir), "x");
}

// ---- a closed standard output ----

TEST(StartExit, ClosedStdoutEndsNoProcessBySignal) {
  ZarnHome home;
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"completions", "bash"}, 0},
      {{"--help"}, 0},
      {{"--version", "--json"}, 0},
      {{"doctor"}, 1},
  };
  for (const auto& [args, code] : cases) {
    EXPECT_EQ(home.run_into_closed_pipe(args).code, code) << args[0];
  }
  // `devices` scans for real: inside a network namespace of its own, its broadcast never leaves the machine.
  const int alone = home.shell(R"(unshare --net "$ZARN" devices >/dev/null 2>&1)").code;
  if (alone != 0 && home.shell("unshare --net true").code != 0) GTEST_SKIP() << "no network namespaces here";
  const Outcome piped = home.shell(R"(unshare --net "$ZARN" devices | head -c1; exit "${PIPESTATUS[0]}")");
  EXPECT_EQ(piped.code, alone);
  EXPECT_NE(piped.code, 128 + SIGPIPE);
  EXPECT_EQ(home.shell(R"("$ZARN" completions fish | head -c1 >/dev/null; exit "${PIPESTATUS[0]}")").code, 0);
}

}  // namespace
}  // namespace zarn::e2e
