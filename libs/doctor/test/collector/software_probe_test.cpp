/*
 * Runs the three software probes, the collection that joins them and parse_version, and compares
 * whole result records, message texts included. A probe test puts a fake program on a private
 * PATH, calls the probe with a deadline and checks how the program's output, exit status or
 * absence turns into installed, not installed or failed. The fake host has to outlive the call,
 * since PATH and the loopback server last as long as it does. The collection tests pass a time
 * budget instead and check the clock, the order of the results and the threads left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <thread>

#include "software_fixture.hpp"
#include "zarn/doctor/collector/software.hpp"

namespace zarn::doctor {
namespace software_probe_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using test::FakeHost;

// Forty lower-case hex digits, the length taken as a full commit; the seven digits of 1a2b3c4
// count as a short one.
const std::string kFull = "0123456789abcdef0123456789abcdef01234567";

// Worked out at the call, so a probe late in a table still gets its own 20 s; a constant set at
// start-up would be used up by the cases before it.
ProbeClock::time_point later() { return ProbeClock::now() + 20s; }

// A fake `zarn` whose plain and --long outputs are given.
void fake_zarn(FakeHost& host, const std::string& plain, const std::string& long_form) {
  // Both outputs become programs on the private PATH, so the script below can start them by bare
  // name.
  host.printing("zarn-plain", plain);
  host.printing("zarn-long", long_form);
  // The option is looked for in the second argument; in another place it would give the plain
  // text. The script uses just the shell's own words, because the private PATH hides the system's
  // programs.
  host.program("zarn", R"(if [ "$2" = "--long" ]; then exec zarn-long; else exec zarn-plain; fi)");
}

// The plain output supplies the version, and its commit decides whether the long form matters. A
// short commit is replaced when the long form has a full one: 1a2b3c4 becomes kFull, but stays
// when the long form offers just 1a2b3c4d. With the upper-case commit ignored, the full one in the
// long form is not taken up either.
TEST(CliProbe, Table) {
  struct Case {
    const char* name;
    std::string plain, long_form;
    SoftwareCurrent expected;
  };
  // A version needs three parts here: "version: 1.2" is passed over and the word v1.3.0 supplies
  // 1.3.0. Leading v's are dropped, so vv2.0.0-rc.1 reads as 2.0.0-rc.1.
  const Case cases[] = {
      {"version word only", "zarn 1.4.2\n", "", SoftwareCurrent::installed("1.4.2", std::nullopt)},
      {"short commit upgraded", "version: 1.4.2\ncommit: 1a2b3c4\n", "version: 1.4.2\ncommit: " + kFull + "\n",
       SoftwareCurrent::installed("1.4.2", kFull)},
      {"long form without a full commit keeps the short", "version: 1.4.2\ncommit: 1a2b3c4\n", "commit: 1a2b3c4d\n",
       SoftwareCurrent::installed("1.4.2", "1a2b3c4")},
      {"upper-case hex ignored", "version: 1.4.2\ncommit: 1A2B3C4\n", "commit: " + kFull,
       SoftwareCurrent::installed("1.4.2", std::nullopt)},
      {"full commit, no second run", "zarn vv2.0.0-rc.1 build\ncommit: " + kFull, "commit: bad",
       SoftwareCurrent::installed("2.0.0-rc.1", kFull)},
      {"bad version line falls back to a word", "version: 1.2\nzarn v1.3.0\n", "",
       SoftwareCurrent::installed("1.3.0", std::nullopt)},
      {"no version", "zarn unknown\n", "", SoftwareCurrent::not_installed("zarn --version: 无法从输出解析版本")},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so no script of the case before is left on the PATH.
    FakeHost host;
    fake_zarn(host, c.plain, c.long_form);
    EXPECT_EQ(probe_cli(later()), c.expected) << c.name;
  }
}

TEST(CliProbe, StderrAndMissingProgram) {
  FakeHost host;
  host.program("zarn", "echo 'zarn 0.9.1' >&2");
  EXPECT_EQ(probe_cli(later()), SoftwareCurrent::installed("0.9.1", std::nullopt));
  // Its empty directory replaces the first host's on the PATH while that host still lives. The two
  // are destroyed in reverse order, so each puts back the values it found.
  FakeHost empty;
  EXPECT_EQ(probe_cli(later()), SoftwareCurrent::not_installed("No such file or directory"));
}

// The probe reads one line that starts with the marker and holds a JSON object; other lines are
// noise, and no such line or two of them is a failure. A null or "unknown" commit means none, but
// the short 1a2b3c4 is refused here, although the command-line probe accepts it. A version of the
// wrong type, 12, counts as missing, while the text "1.2" counts as invalid.
TEST(SdkProbe, Table) {
  struct Case {
    std::string output;
    SoftwareCurrent expected;
  };
  const Case cases[] = {
      {"noise\nZARN_SDK_PROBE {\"status\":\"installed\",\"version\":\"1.2.3\",\"commit\":null}\n",
       SoftwareCurrent::installed("1.2.3", std::nullopt)},
      {"ZARN_SDK_PROBE {\"status\":\"installed\",\"version\":\"1.2.3\",\"commit\":\"unknown\"}",
       SoftwareCurrent::installed("1.2.3", std::nullopt)},
      {"ZARN_SDK_PROBE {\"status\":\"installed\",\"version\":\"1.2.3\",\"commit\":\"" + kFull + "\"}",
       SoftwareCurrent::installed("1.2.3", kFull)},
      {"ZARN_SDK_PROBE {\"status\":\"installed\",\"version\":\"1.2.3\",\"commit\":\"1a2b3c4\"}",
       SoftwareCurrent::failed("python3 zarn_sdk probe: invalid commit")},
      {"ZARN_SDK_PROBE {\"status\":\"installed\",\"version\":\"1.2\"}",
       SoftwareCurrent::failed("python3 zarn_sdk probe: invalid version")},
      {"ZARN_SDK_PROBE {\"status\":\"installed\",\"version\":12}",
       SoftwareCurrent::failed("python3 zarn_sdk probe: missing version")},
      {"ZARN_SDK_PROBE {\"status\":\"not_installed\"}", SoftwareCurrent::not_installed("zarn_sdk 未安装")},
      {"ZARN_SDK_PROBE {\"status\":\"failed\",\"error\":\"No module named x\"}",
       SoftwareCurrent::failed("No module named x")},
      {"ZARN_SDK_PROBE {\"status\":\"failed\"}", SoftwareCurrent::failed("SDK import failed")},
      {"ZARN_SDK_PROBE {\"status\":\"odd\"}", SoftwareCurrent::failed("python3 zarn_sdk probe: invalid status")},
      {"ZARN_SDK_PROBE []", SoftwareCurrent::failed("python3 zarn_sdk probe: invalid status")},
      {"ZARN_SDK_PROBE {\"status\":\"not_installed\"}\nZARN_SDK_PROBE {\"status\":\"not_installed\"}\n",
       SoftwareCurrent::failed("python3 zarn_sdk probe: expected exactly one protocol record")},
      {"nothing here\n", SoftwareCurrent::failed("python3 zarn_sdk probe: expected exactly one protocol record")},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // The fake ignores its arguments, so the inline script does not run and just the reading of
    // its output is tested.
    host.printing("python3", c.output);
    EXPECT_EQ(probe_sdk(later()), c.expected) << c.output;
  }
  FakeHost host;
  host.printing("python3", "ZARN_SDK_PROBE {oops");
  const auto bad = probe_sdk(later());
  EXPECT_EQ(bad.state, SoftwareState::failed);
  // What follows the prefix describes the parse error itself, so the test leaves it open.
  EXPECT_TRUE(bad.message.starts_with("python3 zarn_sdk probe: invalid JSON: ")) << bad.message;
  FakeHost empty;
  EXPECT_EQ(probe_sdk(later()), SoftwareCurrent::not_installed("No such file or directory"));
}

TEST(SdkProbe, RealPythonWithoutTheModule) {
  // The inline script itself, run by the host's python3 with a module path that holds no zarn_sdk.
  test::TempDir empty;
  // Set without a FakeHost, which would hide the real python3 by replacing PATH.
  test::ScopedEnv env;
  env.set("PYTHONPATH", empty.path().string());
  // Keeps the user's own site-packages out of the search. System-wide packages are still searched,
  // hence the skip below for an installed module.
  env.set("PYTHONNOUSERSITE", "1");
  const auto r = probe_sdk(later());
  if (r == SoftwareCurrent::not_installed("No such file or directory")) GTEST_SKIP() << "no python3 here";
  if (r.state == SoftwareState::installed) GTEST_SKIP() << "zarn_sdk is installed on this host";
  EXPECT_EQ(r, SoftwareCurrent::not_installed("zarn_sdk 未安装"));
}

// The program answers with a status and a version parted by a tab, and a version counts only
// beside "install ok installed". Exit 1 with "no packages found" means not installed; exit 2 is a
// failure that carries the status and the error text.
TEST(VerudeProbe, Table) {
  struct Case {
    std::string script;
    SoftwareCurrent expected;
  };
  // In the last case a wrong argument makes the bracket test false, so nothing is printed and the
  // expected 3.0 cannot appear. The single quotes keep the shell from expanding ${Status} itself.
  const Case cases[] = {
      {R"(printf 'install ok installed\t2.1.0\n')", SoftwareCurrent::installed("2.1.0", std::nullopt)},
      {R"(printf 'deinstall ok config-files\t2.1.0\n')",
       SoftwareCurrent::not_installed("zarn-verude 未安装，或不是 install ok installed 状态")},
      {"echo 'dpkg-query: no packages found matching zarn-verude' >&2; exit 1",
       SoftwareCurrent::not_installed("zarn-verude 未安装")},
      {"echo 'database locked' >&2; exit 2", SoftwareCurrent::failed("dpkg-query zarn-verude: exit status 2, database locked")},
      // The format reaches the program with its backslash sequences for it to expand.
      {R"([ "$1 $2 $3" = '-W -f=${Status}\t${Version}\n zarn-verude' ] && printf 'install ok installed\t3.0\n')",
       SoftwareCurrent::installed("3.0", std::nullopt)},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.program("dpkg-query", c.script);
    EXPECT_EQ(probe_verude(later()), c.expected) << c.script;
  }
}

TEST(CollectSoftware, BudgetSpentBeforeStart) {
  FakeHost host;
  // A working program is present, so the failure below comes from the budget and not from a
  // missing zarn.
  host.printing("zarn", "zarn 1.0.0");
  const auto probes = collect_software(0ms);
  ASSERT_EQ(probes.size(), 3u);
  // In the order of kSoftwareKinds, as the loop matches both by index.
  const char* labels[] = {"zarn --version", "python3 zarn_sdk probe", "dpkg-query zarn-verude"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(probes[i].kind, kSoftwareKinds[i]);
    EXPECT_EQ(probes[i].current, SoftwareCurrent::failed(std::string(labels[i]) + ": timed out before start"));
    EXPECT_FALSE(probes[i].latest);
  }
}

TEST(CollectSoftware, SleepersAreKilledWithinTheBudget) {
  FakeHost host;
  // Named by full path because the private PATH hides it; exec makes the sleeper take the shell's
  // place, so the process the probe started is the one that sleeps.
  for (const char* name : {"zarn", "python3", "dpkg-query"}) host.program(name, "exec /bin/sleep 30");
  // The look-ups stall too: the collection must not wait for them.
  host.server().server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    host.server().stall();
    res.status = 404;
  });
  const auto budget = 400ms;
  const auto start = ProbeClock::now();
  const auto probes = collect_software(budget);
  const auto took = ProbeClock::now() - start;
  // Three waits of 400 ms in turn would take 1.2 s, so staying under 500 ms shows that the
  // programs share one budget. The lower bound shows that they were really waited for.
  EXPECT_LT(took, budget + 100ms);
  EXPECT_GE(took, budget);
  EXPECT_EQ(probes[0].current, SoftwareCurrent::failed("zarn --version: timed out"));
  EXPECT_EQ(probes[1].current, SoftwareCurrent::failed("python3 zarn_sdk probe: timed out"));
  EXPECT_EQ(probes[2].current, SoftwareCurrent::failed("dpkg-query zarn-verude: timed out"));
  // Lets the handlers still held in stall() return before the host and its server are destroyed.
  host.server().release();
}

// Linux lists one entry per thread in this directory. The loopback server's threads count too,
// since it runs in this process.
std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

// A look-up still running at the deadline is stopped and joined: one left behind would still be inside the HTTP
// library when the process exits.
TEST(CollectSoftware, NoLookupOutlivesTheCollection) {
  FakeHost host;
  host.printing("zarn", "zarn 1.0.0");
  ASSERT_TRUE(httplib::Client(host.server().base()).Get("/"));  // the server's own threads are all up
  // Added after the request above, which would otherwise be held by this handler.
  host.server().server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    host.server().stall();
    res.status = 404;
  });
  const auto before = thread_count();
  const auto probes = collect_software(300ms);
  EXPECT_FALSE(probes[0].latest);
  // A joined thread leaves the process's list of threads a moment after; a look-up left running stalls for 10 s.
  const auto until = ProbeClock::now() + 2s;
  while (thread_count() > before && ProbeClock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(thread_count(), before);
  host.server().release();
}

// Spaces around the text are dropped and " 1.2 " becomes 1.2.0. The zero is added to two plain
// numbers only: 1.2-rc is refused, and so is a leading v.
TEST(ParseVersion, TwoPartsGainAZeroPatch) {
  EXPECT_EQ(parse_version(" 1.2 "), core::parse_semver("1.2.0"));
  EXPECT_EQ(parse_version("1.2.3-rc.1"), core::parse_semver("1.2.3-rc.1"));
  EXPECT_FALSE(parse_version("1"));
  EXPECT_FALSE(parse_version("1.x"));
  EXPECT_FALSE(parse_version("v1.2.0"));
  EXPECT_FALSE(parse_version("1.2-rc"));
}

}  // namespace
}  // namespace software_probe_test
}  // namespace zarn::doctor
