// How the process reports: the JSON error object, exit codes, and the zarn binary end to end.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/report.hpp"
#include "test_support.hpp"

namespace zarn::cli {
namespace report_test {  // its own names in the unity unit it shares
namespace {

TEST(OutputModeFromArgs, JsonlWinsAndDashDashStops) {
  // Each case pins one rule of the scan over the raw arguments: an unknown flag does not stop it,
  // `--jsonl` beats `--json` even when both are present, nothing after `--` counts, and only the
  // exact spelling matches, so `--json=1` stays Human.
  const std::pair<const char*, OutputMode> cases[] = {
      {"--bogus", OutputMode::Human},           {"--bogus --json", OutputMode::Json},
      {"--json --bogus --jsonl", OutputMode::Jsonl}, {"get -- --json", OutputMode::Human},
      {"--json=1", OutputMode::Human},
  };
  for (const auto& [line, mode] : cases) EXPECT_EQ(output_mode_from_args(test::argv_of(line)), mode) << line;
}

TEST(JsonErrorObject, SortedKeysInEitherLayout) {
  const auto args = test::argv_of("get a/b --jsonl");
  // The fields are path, operation, device and capabilities in that order, while the expected JSON
  // below lists them alphabetically.
  const Error e(UnsupportedOperation{"a/b", "get", "ZG1X", {"set"}});
  // The message is spliced into the expected text unescaped, so this comparison holds only while
  // e.alternate() has nothing JSON must escape. The returned text has no trailing newline.
  EXPECT_EQ(*write_json_error(OutputMode::Jsonl, e.alternate(), args, &e),
            R"({"error":{"argv":["zarn","get","a/b","--jsonl"],"capabilities":["set"],"device":"ZG1X",)"
            R"("kind":"unsupported_operation","message":")" + e.alternate() + R"(","operation":"get","path":"a/b"}})");
  // Without an Error pointer only argv and message appear. An empty line still gives argv_of the
  // program name, hence the lone "zarn".
  EXPECT_EQ(*write_json_error(OutputMode::Json, "m", test::argv_of("")),
            "{\n  \"error\": {\n    \"argv\": [\n      \"zarn\"\n    ],\n    \"message\": \"m\"\n  }\n}");
  EXPECT_FALSE(write_json_error(OutputMode::Human, "m", args).has_value());
}

// ---- the binary ---------------------------------------------------------------------------------------------

struct Outcome {
  // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one.
  int code = -1;
  std::string out;
  std::string err;
};

// Reads raw bytes, whitespace included, so tests can compare exact output. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps the runs' event log and usage events out of the real home.
struct IsolatedHome {
  // Must stay declared before env, whose initialiser reads it. The process id keeps test processes
  // running at the same time apart.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zarn-report-home-" + std::to_string(getpid()));
  std::string env = "HOME=" + dir.string() + " ZARN_LOGS_DIR=" + (dir / "logs").string() + " ZARN_TELEMETRY_DISABLE=1";
  // The error_code overload reports failure without throwing, which matters in a destructor, and a
  // directory that was never created is no error.
  ~IsolatedHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
// Built on the first call and shared by all later runs in this process; the directory is removed
// at process exit.
const std::string& isolated_env() {
  static const IsolatedHome home;
  return home.env;
}

// Runs `env zarn args`, with stdin from /dev/null and the two streams captured apart.
Outcome zarn(const std::string& args, const std::string& env = "") {
  const auto dir = std::filesystem::temp_directory_path();
  const auto out = dir / ("zarn-out-" + std::to_string(getpid()));
  const auto err = dir / ("zarn-err-" + std::to_string(getpid()));
  // The shell splits the string, so args may hold several words. `env` applies assignments left to
  // right, so the caller's env can override the isolated settings.
  const std::string cmd = "env " + isolated_env() + " " + env + " " + ZARN_BINARY + " " + args + " </dev/null >" +
                          out.string() + " 2>" +
                          err.string();
  // system() returns a wait status, not the exit code: an exit with 2 usually arrives as 512,
  // which WEXITSTATUS turns back into 2.
  const int rc = std::system(cmd.c_str());
  Outcome r{.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, .out = slurp(out), .err = slurp(err)};
  // Both files were read into r above, so they can go now; the next call reuses the same names.
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

TEST(Binary, Version) {
  const Outcome plain = zarn("--version");
  EXPECT_EQ(plain.code, 0);
  // Eight characters of the commit, or "unknown" in a build from a source archive (no git metadata).
  EXPECT_TRUE(std::regex_search(plain.out, std::regex(R"(^commit: ([0-9a-f]{8}|unknown)\nversion: 2026\.10\.26\n)")))
      << plain.out;
  const Outcome json = zarn("--version --long --jsonl");
  EXPECT_EQ(json.code, 0);
  // The pattern itself contains `)"`, which would end a plain raw string, hence the `re`
  // delimiter. With --long the commit is 40 digits, not eight.
  EXPECT_TRUE(
      std::regex_search(json.out, std::regex(R"re(^\{"version":"2026\.10\.26","commit":"([0-9a-f]{40}|unknown)",)re")))
      << json.out;
  EXPECT_NE(json.out.find("\"target\":\"x86_64-unknown-linux-gnu\",\"profile\":"), std::string::npos);
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  EXPECT_EQ(zarn("--version devices").code, 0);  // the command is not run
}

TEST(Binary, ParseErrorsExit2WithTheJsonObjectOnStderr) {
  const Outcome pretty = zarn("--bogus --json");
  EXPECT_EQ(pretty.code, 2);
  EXPECT_EQ(pretty.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(pretty.err.rfind("{\n  \"error\": {\n    \"argv\": [", 0), 0u);
  // The doubled backslashes match a literal backslash and n, because the newlines are escaped
  // inside the JSON string.
  EXPECT_NE(pretty.err.find("\"message\": \"error: unexpected argument '--bogus' found\\n\\nUsage: zarn [OPTIONS]"),
            std::string::npos);
  const Outcome line = zarn("--bogus --jsonl");
  EXPECT_EQ(line.code, 2);
  EXPECT_EQ(std::count(line.err.begin(), line.err.end(), '\n'), 1);
  // Here `--json` follows `--`, so the error comes out as plain text.
  const Outcome human = zarn("--bogus -- --json");
  EXPECT_EQ(human.code, 2);
  EXPECT_EQ(human.err.rfind("error: unexpected argument '--bogus' found\n", 0), 0u);
}

TEST(Binary, GlobalRulesAndBareInvocation) {
  const Outcome bare = zarn("");
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: zarn [OPTIONS] [COMMAND]"), std::string::npos);
  // Asking for JSON replaces the bare usage text with an error message, still with exit code 2.
  const Outcome json = zarn("--json");
  EXPECT_EQ(json.code, 2);
  EXPECT_NE(json.err.find("error: a subcommand is required"), std::string::npos);
  const Outcome long_alone = zarn("--long");
  EXPECT_EQ(long_alone.code, 2);
  EXPECT_EQ(long_alone.err.rfind("error: --long requires --version\n", 0), 0u);
  const Outcome both = zarn("--json --jsonl devices");
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(std::count(both.err.begin(), both.err.end(), '\n'), 1);  // reported as JSON Lines
  EXPECT_NE(both.err.find("cannot be used with"), std::string::npos);
  const Outcome help = zarn("-h");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Commands:"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST(Binary, UserNameIsRequiredOffATerminal) {
  // Stdin is /dev/null in these runs, so there is no terminal to ask for the name and its absence
  // is a usage error.
  const Outcome r = zarn("user switch --json");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("<NAME>\\n\\nUsage: zarn user switch [OPTIONS] <NAME>"), std::string::npos);
}

// The commands of later builds answer in both forms (the error alone, without the reinstall hint).
TEST(CommandErrors, NotInThisBuildInBothForms) {
  const Error error(NotInThisBuild{"logs export"});
  const std::vector<std::string> args{"zarn", "logs", "export", "--jsonl"};
  // googletest allows one stderr capture at a time, so each must be fetched before the next
  // starts.
  testing::internal::CaptureStderr();
  EXPECT_EQ(report_command_error(OutputMode::Human, error, args), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: `zarn logs export` is not available in this build\n");
  testing::internal::CaptureStderr();
  // A failed command returns 1, where usage errors exit with 2. The JSON message drops the "error:
  // " prefix of the human form, and the line ends in a newline.
  EXPECT_EQ(report_command_error(OutputMode::Jsonl, error, args), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            R"({"error":{"argv":["zarn","logs","export","--jsonl"],"message":"`zarn logs export` is not available in this build"}})"
            "\n");
}

TEST(Binary, CompletionScriptIgnoresTheOutputMode) {
  const Outcome plain = zarn("completions bash");
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, zarn("--json completions bash").out);
  EXPECT_EQ(plain.out, zarn("completions bash --jsonl").out);
}

// Under a pseudo-terminal (util-linux `script`), so that the automatic colour decision says yes.
TEST(Binary, NoColorSwitchesColoursOffOnlyWhenNotEmpty) {
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no `script` to make a terminal";
  const auto with = [](const std::string& env) {
    // `script` sends the child's stdout and stderr through one terminal, so the error text reaches
    // this pipe too. The inner quotes keep the whole command as the single argument of -c.
    const std::string cmd = "script -qec \"env " + isolated_env() + " " + env + " " + ZARN_BINARY + " bogus\" /dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[1024];
      // fread does not terminate the buffer, so exactly n bytes are appended; zero ends the loop.
      for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  // An empty NO_COLOR counts as unset, so escape sequences must appear. This also fails if popen
  // gave no output, so the check below cannot pass on silence alone.
  EXPECT_NE(with("NO_COLOR=").find("\x1b["), std::string::npos);
  EXPECT_EQ(with("NO_COLOR=1").find("\x1b["), std::string::npos);
  EXPECT_EQ(with("NO_COLOR=1").rfind("error: unrecognized subcommand 'bogus'", 0), 0u);
}

}  // namespace
}  // namespace report_test
}  // namespace zarn::cli
