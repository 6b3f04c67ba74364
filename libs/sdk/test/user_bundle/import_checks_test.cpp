// The status lines an import reports for what it does not install, and its temporary names.
#include <gtest/gtest.h>

#include "zarn/sdk/user_bundle/import.hpp"

namespace zarn::sdk {
namespace import_checks_test {  // its own names in the unity unit it shares
namespace {

// One line per status, here with the path at its end: in these tests it is a plain file name or
// absent and does not depend on a home directory.
std::string lines(const std::vector<BundleComponentStatus>& statuses) {
  std::string out;
  for (const auto& s : statuses) {
    out += s.component + " " + s.device.value_or("-") + " " + std::string(to_string(s.state)) + " " +
           (s.reason ? std::string(to_string(*s.reason)) : "-") + " " + s.path.value_or("-") + "\n";
  }
  return out;
}

TEST(ImportStatuses, SkippedSummaryAndLegacyProfiles) {
  BundleManifest m;
  // Version 2 is still below the limit from which legacy profiles go unreported.
  m.manifest_version = 2;
  m.user = UserMeta{{{ComponentState::Present}, {ComponentState::Missing, ComponentReason::FileMissing}}};
  DeviceManifest a{.device_sn = "A"};
  a.tactile.model = {ComponentState::Missing, ComponentReason::IncompletePair};
  a.tactile.runs = {{ComponentState::Missing, ComponentReason::NoCompleteRun, "run_1"},
                    {ComponentState::Skipped, ComponentReason::InvalidBagContract, "run_2"}};
  // The profiles are expected in name order, "a" before "b", although "b" is written first. "a"
  // has no filename and so no path, and "c" is missing and gets no line.
  a.ik = IkMeta{.profiles = core::json::parse(R"({"b": {"state": "present", "filename": "b.toml"},
                                                  "a": {"state": "present"}, "c": {"state": "missing"}})").value()};
  DeviceManifest b{.device_sn = "B"};
  b.tactile.model.state = ComponentState::Present;
  m.devices = {a, b};

  std::vector<BundleComponentStatus> statuses;
  // Both calls append to the same vector, so the legacy lines come before the summary.
  report_legacy_ik_profiles(m, statuses);
  summarize_skipped_components(m, statuses);
  // Components that are present get no line. Device A's two runs share a single line, and device
  // B, which has no runs, gets one without a reason.
  EXPECT_EQ(lines(statuses),
            "hand_model.legacy.a A skipped legacy_ik_ignored -\n"
            "hand_model.legacy.b A skipped legacy_ik_ignored b.toml\n"
            "hand_model.right - missing file_missing -\n"
            "tactile.model A missing incomplete_pair -\n"
            "tactile.run A missing no_complete_run -\n"
            "tactile.run B missing - -\n");
  // From version 3 legacy profiles are not reported.
  m.manifest_version = 3;
  // Emptied because the report appends: the earlier lines would otherwise make the next check
  // fail.
  statuses.clear();
  report_legacy_ik_profiles(m, statuses);
  EXPECT_TRUE(statuses.empty());
}

// The temporary name stays in the target's own directory, which allows a rename into place. It is
// a dot, the target's name, the tag and 32 varying characters, so two calls for one target differ.
TEST(ImportStatuses, SiblingTemporaryNames) {
  const auto p = sibling_temp_path("/a/run_1", "partial");
  EXPECT_EQ(p.parent_path(), "/a");
  const std::string name = p.filename().string();
  EXPECT_TRUE(name.starts_with(".run_1.partial.")) << name;
  EXPECT_EQ(name.size(), std::string(".run_1.partial.").size() + 32);
  EXPECT_NE(sibling_temp_path("/a/run_1", "partial"), p);
  // A path that ends in a slash has an empty file name; "dir" takes its place, so the result is
  // still a usable name.
  EXPECT_TRUE(sibling_temp_path("/a/", "old").filename().string().starts_with(".dir.old."));
}

}  // namespace
}  // namespace import_checks_test
}  // namespace zarn::sdk
