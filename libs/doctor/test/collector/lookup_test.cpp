/*
 * Asks a fake local server for the newest released version and follows the answer into the probe
 * and the text of its finding. The table covers how a reply is read, and the next test how a
 * missing answer shows to the user. The last two belong together: one starts this same test
 * program as a child, and the other, run in that child, gives up on a look-up that is never
 * answered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "software_fixture.hpp"
#include "zarn/doctor/collector/software.hpp"
#include "zarn/doctor/diagnosis/env/software.hpp"

namespace zarn::doctor {
namespace lookup_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono_literals;
using test::FakeHost;

// The handler runs on a server thread after this function has returned, so it takes its own copies
// of status and body.
void answer(FakeHost& host, const std::string& path, int status, const std::string& body) {
  host.server().server().Get(path, [=](const httplib::Request& req, httplib::Response& res) {
    res.status = req.get_header_value("User-Agent") == "zarn-doctor" ? status : 400;
    res.set_content(body, "application/json");
  });
}

TEST(LookupLatest, Table) {
  struct Case {
    SoftwareKind kind;
    int status;
    std::string body;
    std::optional<std::string> expected;
  };
  // Exactly one leading v is taken off a tag: "vv1.0" gives "v1.0". A tag without a v, or with
  // nothing after it, is no answer, and neither is a value that is not a string. For the sdk the
  // version comes from info.version, where no v is asked for.
  const Case cases[] = {
      {SoftwareKind::cli, 200, R"({"tag_name":"v2.0.0"})", "2.0.0"},
      {SoftwareKind::verude, 200, R"({"tag_name":"vv1.0"})", "v1.0"},
      {SoftwareKind::cli, 200, R"({"tag_name":"2.0.0"})", std::nullopt},
      {SoftwareKind::cli, 200, R"({"tag_name":"v"})", std::nullopt},
      {SoftwareKind::cli, 404, R"({"tag_name":"v3.1.0"})", "3.1.0"},  // read whatever the status
      {SoftwareKind::cli, 200, "not json", std::nullopt},
      {SoftwareKind::verude, 200, R"({"tag_name":7})", std::nullopt},
      {SoftwareKind::sdk, 200, R"({"info":{"version":"1.5.0"}})", "1.5.0"},
      {SoftwareKind::sdk, 200, R"({"info":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new host for each case, so that no route of the case before can answer.
    FakeHost host;
    // All three paths serve the same body, so the kind alone decides which one is asked and how
    // the reply is read.
    answer(host, "/repos/test-org/zarn-cli/releases/latest", c.status, c.body);
    answer(host, "/repos/test-org/zarn-verude/releases/latest", c.status, c.body);
    answer(host, "/pypi/zarn-sdk/json", c.status, c.body);
    EXPECT_EQ(lookup_latest(c.kind), c.expected) << c.body;
  }
  FakeHost nothing;  // 404 without a body
  EXPECT_FALSE(lookup_latest(SoftwareKind::cli));
}

TEST(LookupLatest, TagWithoutVLeavesTheFindingUnchecked) {
  FakeHost host;
  host.printing("zarn", "zarn 1.4.2");
  // The handler reads tag on a server thread while the test changes it, hence the lock on both
  // sides.
  std::mutex mutex;
  std::string tag = "2.0.0";
  host.server().server().Get("/repos/test-org/zarn-cli/releases/latest", [&](const httplib::Request&, httplib::Response& res) {
    const std::lock_guard lock(mutex);
    res.set_content(R"({"tag_name":")" + tag + R"("})", "application/json");
  });
  const auto probe = probe_software(SoftwareKind::cli, ProbeClock::now() + 20s);
  EXPECT_FALSE(probe.latest);
  // Without a usable answer the installed version is still shown and no update is claimed.
  EXPECT_EQ(software_finding(probe, "CLI").summary, "1.4.2 (unable to check latest version)");

  {
    const std::lock_guard lock(mutex);
    tag = "v2.0.0";
  }
  // The second probe sees the changed tag, so an earlier answer, or the lack of one, is not kept
  // between probes.
  const auto found = probe_software(SoftwareKind::cli, ProbeClock::now() + 20s);
  EXPECT_EQ(found.latest, "2.0.0");
  EXPECT_EQ(software_finding(found, "CLI").summary, "1.4.2 < 2.0.0 (update available)");
}

// Run as a child process by the test below (disabled, so that a run of the suite does not take it on its own): a
// look-up that never answers is left behind, and the process still ends normally.
TEST(LookupLatest, DISABLED_AbandonedChild) {
  // The name keeps this out of normal runs. The variable also keeps it out when disabled tests are
  // switched on by hand, as no stalled server would then stand behind it.
  if (std::getenv("ZARN_DOCTOR_ABANDON_CHILD") == nullptr) GTEST_SKIP() << "run by AbandonedLookupLetsTheProcessExit";
  const auto start = ProbeClock::now();
  // No FakeHost is made here; the child depends on its parent's. The fake program answers within
  // the 300 ms and the look-up does not, so the probe keeps the installed version and leaves the
  // latest one empty.
  const auto probe = probe_software(SoftwareKind::cli, start + 300ms);
  EXPECT_LT(ProbeClock::now() - start, 5s);
  EXPECT_FALSE(probe.latest);
  EXPECT_EQ(probe.current, SoftwareCurrent::installed("1.0.0", std::nullopt));
}

TEST(LookupLatest, AbandonedLookupLetsTheProcessExit) {
  FakeHost host;
  host.printing("zarn", "zarn 1.0.0");
  // The pattern matches any path, and the handler stays in stall until release is called below.
  host.server().server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    host.server().stall();
    res.status = 404;
  });
  // This link names the running test program, wherever it was built or started from.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto start = ProbeClock::now();
  const auto child = test::run_command("ZARN_DOCTOR_ABANDON_CHILD=1 " + test::shell_quote(self) +
                                       " --gtest_also_run_disabled_tests"
                                       " --gtest_filter=LookupLatest.DISABLED_AbandonedChild");
  const auto took = ProbeClock::now() - start;
  // Released only after the time is taken, so a late answer cannot be what let the child end.
  host.server().release();
  EXPECT_EQ(child.status, 0) << child.out;
  // The status alone proves little: a filter that matches nothing, or a skipped test, also ends
  // with 0.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  EXPECT_LT(took, 8s);  // the look-up's own 10 s time-out was not waited for
}

}  // namespace
}  // namespace lookup_test
}  // namespace zarn::doctor
