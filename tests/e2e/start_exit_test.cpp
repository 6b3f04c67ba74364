// Program start and exit, seen from outside: exit codes, the error reports and a closed standard output (the
// command event log and the usage events are in event_log_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>

#include "event_log.hpp"
#include "zarn_process.hpp"

namespace zarn::e2e {
namespace start_exit_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;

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
      {{"resources", "--sn", "ZH2X"}, 1, true},  // a command's own error
      {{"upgrade", "rollback", "--sn", "ZH2X"}, 1, true},
  };
  for (const auto& c : cases) {
    ZarnHome home;
    home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");  // no scan leaves the machine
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
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");  // no scan leaves the machine
  const Outcome failed = home.run({"resources", "--sn", "ZH2X"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  // A plain command error: the error, then the reinstall hint.
  EXPECT_TRUE(failed.err.starts_with("error: device transport disabled for tests\n\nhint: ")) << failed.err;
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
  // The whole commit, or "unknown" in a build from a source archive (no git metadata).
  EXPECT_TRUE(std::regex_match(report["commit"].get<std::string>(), std::regex("[0-9a-f]{40}|unknown")))
      << report["commit"];
  EXPECT_EQ(std::count(with.out.begin(), with.out.end(), '\n'), 1);
}

TEST(StartExit, JsonErrorObjectOnStderr) {
  ZarnHome home;
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");  // no scan leaves the machine
  const Outcome pretty = home.run({"resources", "--sn", "ZH2X", "--json"});
  EXPECT_EQ(pretty.code, 1);
  EXPECT_EQ(pretty.out, "");
  EXPECT_EQ(pretty.err.rfind("{\n  \"error\": {\n    \"argv\": [", 0), 0u);
  const Json object = Json::parse(pretty.err);
  EXPECT_EQ(keys_of(object["error"]), (std::vector<std::string>{"argv", "message"}));
  EXPECT_EQ(object["error"]["argv"], Json::array({ZARN_BINARY, "resources", "--sn", "ZH2X", "--json"}));
  EXPECT_EQ(object["error"]["message"], "device transport disabled for tests");

  const Outcome line = home.run({"--jsonl", "resources", "--sn", "ZH2X"});
  EXPECT_EQ(line.code, 1);
  EXPECT_EQ(std::count(line.err.begin(), line.err.end(), '\n'), 1);
  EXPECT_EQ(Json::parse(line.err)["error"]["message"], "device transport disabled for tests");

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

// ---- the front program and the full program beside it ----

// `zarn` copied into a directory of its own answers from the arguments alone, as it does beside the full
// program; every other command line fails clearly, having run nothing.
TEST(StartExit, FrontAnswersWithoutTheFullProgram) {
  ZarnHome home;
  const fs::path dir = home.root() / "alone";
  fs::create_directories(dir);
  fs::copy_file(ZARN_BINARY, dir / "zarn");
  const std::vector<std::string> early[] = {
      {"--version"}, {"--version", "--long", "--jsonl"}, {"completions", "bash"}, {"--help"}, {"help", "sub"},
      {}, {"--bogus"}, {"user", "switch"},
      // The front program hands the one-exchange commands on unparsed: alone, it reads them itself.
      {"get", "--help"}, {"set", "sim/counter"}, {"ping", "--bogus"}, {"resources", "--sn"},
  };
  for (const auto& args : early) {
    const Outcome beside = home.run(args);
    const Outcome alone = home.run_at(dir / "zarn", args);
    const std::string line = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(alone.code, beside.code) << line;
    EXPECT_EQ(alone.out, beside.out) << line;
    EXPECT_EQ(alone.err, beside.err) << line;
  }

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string reason;
  };
  const fs::path full = dir / "zarn-command";
  const Case cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"not executable", [&] { std::ofstream(full) << "#!/bin/sh\n"; }, "Permission denied"},
  };
  for (const auto& c : cases) {
    c.prepare();
    const std::string message = "cannot start " + full.string() + ": " + c.reason;
    const Outcome r = home.run_at(dir / "zarn", {"devices"});
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err.rfind("error: " + message + "\n\nhint: ", 0), 0u) << c.what << ": " << r.err;
    // A script that asked for JSON gets the error object.
    const Outcome json = home.run_at(dir / "zarn", {"--json", "devices"});
    EXPECT_EQ(json.code, 1) << c.what;
    EXPECT_EQ(json.out, "") << c.what;
    EXPECT_EQ(Json::parse(json.err)["error"]["message"], message) << c.what << ": " << json.err;
    const Outcome one_exchange = home.run_at(dir / "zarn", {"get", "product_sn", "--json"});
    EXPECT_EQ(one_exchange.code, 1) << c.what;
    EXPECT_EQ(Json::parse(one_exchange.err)["error"]["message"], message) << c.what << ": " << one_exchange.err;
  }
  EXPECT_TRUE(log_files(home.logs()).empty());
  EXPECT_EQ(telemetry_queue_text(home.home()), "");
}

// Started through a link, the front finds the full program beside the file the link names.
TEST(StartExit, FrontThroughALinkRunsTheFullProgram) {
  ZarnHome home;
  const fs::path link = home.root() / "bin" / "zarn";
  fs::create_directories(link.parent_path());
  fs::create_symlink(fs::canonical(ZARN_BINARY), link);
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");  // no scan leaves the machine
  const Outcome r = home.run_at(link, {"--json", "resources", "--sn", "ZH2X"});
  EXPECT_EQ(r.code, 1) << r.err;
  const Json object = Json::parse(r.err);
  EXPECT_EQ(object["error"]["argv"], Json::array({link.string(), "--json", "resources", "--sn", "ZH2X"}));
  EXPECT_EQ(object["error"]["message"], "device transport disabled for tests");
  EXPECT_EQ(log_records(home.logs()).size(), 2u);
}

// The full program that cannot start its runtime's thread reports that as a command's error: in the JSON modes
// as the error object. A user allowed one process at most can exec but not start a thread (root is exempt).
TEST(StartExit, NoRuntimeThreadIsACommandError) {
  ZarnHome home;
  if (::geteuid() != 0 || home.shell("command -v setpriv && command -v prlimit").code != 0) {
    GTEST_SKIP() << "needs root, setpriv and prlimit";
  }
  // A sanitized build's leak check at exit needs a thread of its own, which this limit refuses: it is left out.
  const std::string as_nobody =
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
      "exec setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=1 " +
      std::string(ZARN_BINARY);
  const Outcome human = home.shell(as_nobody + " devices");
  EXPECT_EQ(human.code, 1);
  EXPECT_EQ(human.err.rfind("error: could not start a runtime thread\n\nhint: ", 0), 0u) << human.err;
  const Outcome json = home.shell(as_nobody + " --json devices");
  EXPECT_EQ(json.code, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(Json::parse(json.err)["error"]["message"], "could not start a runtime thread") << json.err;
}

// A version report that cannot be written is reported as any command's error: the JSON error object in the JSON
// modes, the "error:" line and the reinstall hint in human mode.
TEST(StartExit, AnUnwritableVersionReportIsACommandError) {
  ZarnHome home;
  const Outcome human = home.shell(R"("$ZARN" --version >/dev/full)");
  EXPECT_EQ(human.code, 1);
  EXPECT_EQ(human.err.rfind("error: failed to write to standard output: ", 0), 0u) << human.err;
  EXPECT_NE(human.err.find("reinstall with:"), std::string::npos) << human.err;
  for (const char* flag : {"--json", "--jsonl"}) {
    const Outcome json = home.shell(std::string(R"("$ZARN" --version )") + flag + " >/dev/full");
    EXPECT_EQ(json.code, 1) << flag;
    const Json error = Json::parse(json.err)["error"];
    EXPECT_EQ(error["message"].get<std::string>().rfind("failed to write to standard output: ", 0), 0u) << json.err;
  }
}

TEST(StartExit, ClosedStdoutEndsNoProcessBySignal) {
  ZarnHome home;
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"completions", "bash"}, 0},
      {{"--help"}, 0},
      {{"--version", "--json"}, 0},
      {{"resources", "--sn", "ZH2X"}, 1},
  };
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", "1");  // no scan leaves the machine
  for (const auto& [args, code] : cases) {
    EXPECT_EQ(home.run_into_closed_pipe(args).code, code) << args[0];
  }
  home.set_env("ZARN_CLI_TEST_DISABLE_DEVICE_IO", std::nullopt);
  // `devices` scans for real: inside a network namespace of its own, its broadcast never leaves the machine.
  const int alone = home.shell(R"(unshare --net "$ZARN" devices >/dev/null 2>&1)").code;
  if (alone != 0 && home.shell("unshare --net true").code != 0) GTEST_SKIP() << "no network namespaces here";
  const Outcome piped = home.shell(R"(unshare --net "$ZARN" devices | head -c1; exit "${PIPESTATUS[0]}")");
  EXPECT_EQ(piped.code, alone);
  EXPECT_NE(piped.code, 128 + SIGPIPE);
  EXPECT_EQ(home.shell(R"("$ZARN" completions fish | head -c1 >/dev/null; exit "${PIPESTATUS[0]}")").code, 0);
}

}  // namespace
}  // namespace start_exit_test
}  // namespace zarn::e2e
