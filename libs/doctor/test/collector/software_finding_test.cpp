/*
 * Turns hand-made software probes into findings and findings into the one software check, with no
 * program run and no server asked. The first two tests look at a single finding, its status,
 * summary, fix and JSON detail. The last one passes findings on to check_software, which takes
 * them over as children and derives its own status, summary and fix from them.
 */
#include <gtest/gtest.h>

#include "zarn/doctor/diagnosis/env/software.hpp"

namespace zarn::doctor {
namespace software_finding_test {  // its own names in the unity unit it shares
namespace {

using enum CheckStatus;

// Shortens the table rows; the kind matters only where a row or test names it.
SoftwareProbe probe(SoftwareCurrent current, std::optional<std::string> latest, SoftwareKind kind = SoftwareKind::cli) {
  return {std::move(current), std::move(latest), kind};
}

TEST(SoftwareFinding, Table) {
  // A full commit hash of 40 digits, of which the summary shows the first eight, 01234567.
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    SoftwareProbe probe;
    CheckStatus status;
    std::string summary;
    bool fix;
  };
  // A fix is given only where a newer version is known; a failed check or a missing latest version
  // warns without one. Build parts do not count, so 2.0.0+b1 is level with 2.0.0+b2, and for
  // verude 1.2 equals 1.2.0. Versions that cannot be compared warn and show both texts. The commit
  // "unknown" is left out of the summary.
  const Case cases[] = {
      {probe(SoftwareCurrent::failed("boom"), "2.0.0"), warn, "failed to check software version: boom", false},
      {probe(SoftwareCurrent::not_installed("absent"), std::nullopt), skip,
       "not installed or version undetectable (skipped): absent", false},
      {probe(SoftwareCurrent::installed("1.4.2", std::nullopt), std::nullopt), warn,
       "1.4.2 (unable to check latest version)", false},
      {probe(SoftwareCurrent::installed("1.9.0", "unknown"), "2.0.0"), warn, "1.9.0 < 2.0.0 (update available)", true},
      {probe(SoftwareCurrent::installed("1.9.0", full), "2.0.0"), warn, "1.9.0 (01234567) < 2.0.0 (update available)",
       true},
      {probe(SoftwareCurrent::installed("2.0.0", std::nullopt), "2.0.0"), pass, "2.0.0 (up to date)", false},
      {probe(SoftwareCurrent::installed("2.1.0", std::nullopt), "2.0.0"), pass, "2.1.0 (up to date)", false},
      {probe(SoftwareCurrent::installed("2.0.0+b1", std::nullopt), "2.0.0+b2"), pass, "2.0.0+b1 (up to date)", false},
      {probe(SoftwareCurrent::installed("1.2", std::nullopt), "1.2.0", SoftwareKind::verude), pass, "1.2 (up to date)",
       false},
      {probe(SoftwareCurrent::installed("2.1.0-1ubuntu1", std::nullopt), "x"), warn,
       "unable to compare versions (2.1.0-1ubuntu1 vs x)", false},
  };
  for (const auto& c : cases) {
    const auto f = software_finding(c.probe, "CLI");
    EXPECT_EQ(f.label, "CLI");
    // A single finding has no id; the check that collects the findings has one.
    EXPECT_EQ(f.id, "");
    EXPECT_EQ(f.layer, CheckLayer::env);
    EXPECT_EQ(f.status, c.status) << c.summary;
    EXPECT_EQ(f.summary, c.summary);
    EXPECT_EQ(f.fix.has_value(), c.fix) << c.summary;
    EXPECT_TRUE(f.detail);
  }
}

// The texts are compared whole, so the order of the keys counts too. Versions that are not known
// appear as null instead of being left out. The reason "x" of a program that is not installed does
// not become an error, while the "boom" of a failed one does.
TEST(SoftwareFinding, Detail) {
  EXPECT_EQ(software_finding(probe(SoftwareCurrent::failed("boom"), std::nullopt, SoftwareKind::sdk), "SDK").detail->dump(),
            R"({"software":"SDK","current_version":null,"latest_version":null,"error":"boom"})");
  EXPECT_EQ(software_finding(probe(SoftwareCurrent::not_installed("x"), "1.0.0", SoftwareKind::verude), "Verude")
                .detail->dump(),
            R"({"software":"Verude","current_version":null,"latest_version":"1.0.0","error":null})");
  EXPECT_EQ(software_finding(probe(SoftwareCurrent::installed("1.0.0", "abc1234"), "1.0.0"), "CLI").detail->dump(),
            R"({"software":"CLI","current_version":"1.0.0","latest_version":"1.0.0","commit":"abc1234","error":null})");
}

TEST(CheckSoftware, StatusSummaryAndTheMovedFix) {
  // Without findings there is nothing to judge, so the check is skipped and does not pass.
  EXPECT_EQ(check_software({}).status, skip);
  EXPECT_EQ(check_software({}).summary, "no software version checked");

  std::vector<DiagnosisCheck> findings;
  // The first finding warns and brings a fix, the second passes; the check takes the worse status.
  findings.push_back(software_finding(probe(SoftwareCurrent::installed("1.9.0", "unknown"), "2.0.0"), "CLI"));
  findings.push_back(software_finding(probe(SoftwareCurrent::installed("1.0.0", std::nullopt), "1.0.0"), "SDK"));
  const auto check = check_software(std::move(findings));
  EXPECT_EQ(check.id, "env_software");
  EXPECT_EQ(check.label, "Software");
  EXPECT_EQ(check.status, warn);
  EXPECT_EQ(check.summary, "updates available or unable to verify latest");
  // The fix moves up from the child to the check, so the same advice is not shown twice.
  EXPECT_EQ(check.fix, std::string(kUpgradeFix));
  EXPECT_FALSE(check.children[0].fix);
  EXPECT_FALSE(check.detail);

  // Builds one finding for each state, all against the latest version 1.0.0, and returns the
  // summary of the check. None of the states used is out of date, so no call may yield a fix.
  const auto summary_of = [](std::vector<SoftwareCurrent> states) {
    std::vector<DiagnosisCheck> f;
    for (auto& s : states) f.push_back(software_finding(probe(std::move(s), "1.0.0"), "X"));
    const auto c = check_software(std::move(f));
    EXPECT_FALSE(c.fix);
    return c.summary;
  };
  EXPECT_EQ(summary_of({SoftwareCurrent::installed("1.0.0", std::nullopt)}), "all up to date");
  // One missing program is enough to lose "all up to date", even when the other one is current.
  EXPECT_EQ(summary_of({SoftwareCurrent::not_installed("a"), SoftwareCurrent::installed("1.0.0", std::nullopt)}),
            "version info incomplete");
  // A failed version check shares its summary with an available update, but comes without a fix.
  EXPECT_EQ(summary_of({SoftwareCurrent::failed("a")}), "updates available or unable to verify latest");
}

}  // namespace
}  // namespace software_finding_test
}  // namespace zarn::doctor
