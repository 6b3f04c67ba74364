// The user command's pieces: the name rule, its error kinds, the human texts of its records, the artefacts it
// reads from disk, and the small helpers it shares with the calibration and support-bundle commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "commands/user/errors.hpp"
#include "commands/user/names.hpp"
#include "commands/user/views.hpp"
#include "console/style.hpp"
#include "format/format.hpp"
#include "infra/bundle_entries.hpp"
#include "infra/user_artifacts.hpp"
#include "report/tactile.hpp"

namespace zarn::cli::user {
namespace user_views_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using report::ComponentView;

// The tests compare whole texts, so colour codes and the machine's time zone must not get in.
// SetUp runs before each test, which also undoes the zone that ListAndShowTexts switches to
// halfway. A changed TZ is only sure to take effect after tzset().
class PlainText : public ::testing::Test {
 protected:
  void SetUp() override {
    console::set_colors_for_tests(console::Stream::Stdout, false);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// A home of its own for the tests that read the data tree.
class UserHome : public PlainText {
 protected:
  void SetUp() override {
    // An override replaces the base version, so without this call the colour and time zone
    // settings would be whatever an earlier test left.
    PlainText::SetUp();
    std::random_device rd;
    // The random number keeps runs at the same time out of each other's directories.
    home_ = fs::temp_directory_path() / ("zarn-user-test-" + std::to_string(rd()));
    fs::create_directories(home_);
    // The text is copied before HOME is overwritten, as setenv may invalidate the pointer that
    // getenv returned. The null check matters because a std::string cannot be built from a null
    // pointer.
    const char* old = std::getenv("HOME");
    old_home_ = old != nullptr ? old : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  // The parent directories come first because std::ofstream does not create them. The stream is a
  // temporary, so the file is flushed and closed when the statement ends and can be read at once.
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The data root that the code under test derives from HOME. It only matches because SetUp has
  // pointed HOME at home_.
  fs::path sdk() const { return home_ / ".zarn" / "sdk"; }
  fs::path home_;
  std::string old_home_;
};

// Only the id and the name vary between tests. The values are positional, so they must follow the
// field order of UserInfo.
sdk::UserInfo named(std::string id, std::string name) {
  return sdk::UserInfo{std::move(id), std::move(name), std::nullopt, false, "2026-03-01T08:15:42+00:00", "u", std::nullopt};
}

TEST(UserNames, TheRuleAndItsMessage) {
  const std::string message = "user name must be 1\u201332 chars of letters, digits, '_' or '-', and must not start with '-'";
  // size() counts bytes. The text has 88 characters, but the dash between 1 and 32 takes three
  // bytes in UTF-8, which makes 90.
  EXPECT_EQ(message.size(), 90u);
  // The accepted edges: one character, the longest length of 32, a leading underscore, and a
  // hyphen that is not first.
  for (const std::string& ok : std::vector<std::string>{"a", std::string(32, 'x'), "_lead", "a-b_9", "Z"}) {
    EXPECT_TRUE(validate_user_name(ok)) << ok;
  }
  // The refused edges: empty, one character too long at 33, and a leading hyphen. The accented
  // letter is two bytes in UTF-8 and is refused too, so "letters" means ASCII letters only.
  for (const std::string& bad :
       std::vector<std::string>{"", std::string(33, 'x'), "-lead", "a b", "a.b", "caf\xc3\xa9", "\xc3\xa9"}) {
    auto r = validate_user_name(bad);
    // Stops the test here, because the next lines read error(), which is not valid on a success.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(exit_code(r.error().kind), 2);
  }
  // Two users share a name and a third differs only in case, so this list covers both duplicates
  // and case. "ANN" matches none of them.
  const std::vector<sdk::UserInfo> users = {named("u_1", "ann"), named("u_2", "Ann"), named("u_3", "ann")};
  EXPECT_EQ(find_user_by_name(users, "ann")->user_id, "u_1") << "the first of two with the name";
  EXPECT_EQ(find_user_by_name(users, "ANN").error().message, user_not_found_message("ANN"));
  EXPECT_EQ(user_not_found_message("x"), "user 'x' not found; run `zarn user list` to see available users");
  EXPECT_EQ(find_user_by_name(users, "-x").error().kind, UserErrorKind::InvalidInput) << "validated first";
  // The reverse of the lookup: here a match is the error.
  EXPECT_EQ(ensure_user_name_free(users, "Ann").error().message, "user 'Ann' already exists");
}

TEST(UserErrors, KindsMapToExitCodesAndSdkTextsToBundleErrors) {
  using K = UserErrorKind;
  // Each kind has its own exit code from 1 to 9, with 1 for the general failure, so a caller can
  // tell them apart without reading the text.
  const std::pair<K, int> codes[] = {{K::InvalidInput, 2}, {K::AlreadyExists, 3}, {K::NotFound, 4},
                                     {K::NotAllowed, 5},   {K::FileNotFound, 6},  {K::InvalidBundle, 7},
                                     {K::OutputExists, 8}, {K::Cancelled, 9},     {K::Failed, 1}};
  for (const auto& [kind, code] : codes) EXPECT_EQ(exit_code(kind), code);

  // The first two errors are recognised by their own SDK kind. An internal error has only its text
  // to go by, so its wording decides, and text that fits no known pattern, such as "disk full",
  // stays Failed. A matching start is not enough: "bundle manifest version 9" counts as a bundle
  // fault only when "is newer than supported 3" follows.
  const std::pair<sdk::SdkError, K> cases[] = {
      {sdk::SdkError::path_not_found("x.zip"), K::FileNotFound},
      {sdk::SdkError::invalid_data("bad owner"), K::InvalidBundle},
      {sdk::SdkError::internal("invalid device serial number 'a b'; expected ..."), K::InvalidBundle},
      {sdk::SdkError::internal("tactile ZG1J0001 does not validate staged artifacts: x"), K::InvalidBundle},
      {sdk::SdkError::internal("tactile contact.json does not validate staged artifacts: x"), K::InvalidBundle},
      {sdk::SdkError::internal("bundle manifest version 9 is newer than supported 3"), K::InvalidBundle},
      {sdk::SdkError::internal("bundle manifest version 9"), K::Failed},
      {sdk::SdkError::internal("present hand_model.left missing path"), K::InvalidBundle},
      {sdk::SdkError::internal("present tactile run run_1 has no bag files"), K::InvalidBundle},
      {sdk::SdkError::internal("present tactile run run_1 is incomplete: step 2"), K::InvalidBundle},
      {sdk::SdkError::internal("bundle contains no devices"), K::InvalidBundle},
      {sdk::SdkError::internal("present tactile model has no contact.json"), K::InvalidBundle},
      {sdk::SdkError::internal("disk full"), K::Failed},
      {sdk::SdkError::disconnected(), K::Failed},
  };
  for (const auto& [error, kind] : cases) {
    const auto e = bundle_error_from_sdk(error);
    EXPECT_EQ(e.kind, kind) << error.to_string();
    // A bundle's fault is its text alone, never an "Internal error" of the SDK.
    EXPECT_EQ(e.message, kind == K::InvalidBundle ? error.text : error.to_string());
  }
  // Both mean that the user cancelled. They differ in the silent flag, and the one that is not
  // silent carries the text to show.
  EXPECT_TRUE(cancelled_silent().silent);
  EXPECT_FALSE(cancelled_error().silent);
  EXPECT_EQ(cancelled_error().message, "Cancelled.");
}

TEST_F(PlainText, ListAndShowTexts) {
  // One row for each form of the list: not calibratable, both hands with a full time stamp, a name
  // wider than its column with a broken time stamp, and one hand without a time stamp.
  report::ListView list{.users = {report::ListRow{.name = "Default", .is_current = false, .is_default = true,
                                                  .calibratable = false},
                                  report::ListRow{.name = "ann", .is_current = true,
                                                  .calibrated = report::Calibrated{true, true},
                                                  .created_at = "2026-03-01T23:30:00+00:00"},
                                  report::ListRow{.name = "a-name-longer-than-16", .is_current = false,
                                                  .calibrated = report::Calibrated{false, true},
                                                  .created_at = "2026-03-01Tgarbage"},
                                  report::ListRow{.name = "bob", .is_current = false,
                                                  .calibrated = report::Calibrated{true, false}}}};
  // Names are padded to 16 columns plus a space. The 21-character name is not cut but pushes its
  // own text to the right. A time stamp that cannot be parsed still gives its date part, and a row
  // without one has no "user created" line.
  EXPECT_EQ(render_user_list(list),
            "Local users (4):\n"
            "    Default          (hand model not calibratable)\n"
            "  * ann              calibrated: left, right\n      user created 2026-03-01\n"
            "    a-name-longer-than-16 calibrated: right\n      user created 2026-03-01\n"
            "    bob              calibrated: left");
  ::setenv("TZ", "XYZ-8", 1);
  ::tzset();
  // In a POSIX zone the sign is reversed, so XYZ-8 lies eight hours ahead of UTC. 23:30 UTC on 1
  // March is then 07:30 on 2 March. The zone stays set for the rest of this test.
  EXPECT_NE(render_user_list(list).find("user created 2026-03-02"), std::string::npos) << "the local date";

  // The name holds a terminal control sequence. It must come out as visible text, or a stored name
  // could clear the user's screen.
  report::ShowView show{.name = "ann\x1b[2J",
                        .is_current = true,
                        .description = "left-handed",
                        .left_hand = {.calibrated = true,
                                      .file_name = "left_hand.urdf",
                                      .size_bytes = 1024,
                                      .calibrated_at = format::parse_rfc3339("2026-03-01T08:15:42+00:00")},
                        .right_hand = {},
                        .tactile = {{.sn = "ZG1J0001", .calibrated = true,
                                     .calibrated_at = format::parse_rfc3339("2026-03-01T00:00:00Z")},
                                    {.sn = "ZG1J0002", .calibrated = false},
                                    {.sn = "ZG1J0003", .calibrated = false,
                                     .missing_model_files = {"contact.npz", "contact.json"}}}};
  // Times appear in the local zone with its offset: 08:15 UTC becomes 16:15, and midnight becomes
  // 08:00. 1024 bytes read as "1.0 KB". For a tactile entry that is not calibrated, the list of
  // missing files decides the wording: empty gives "not calibrated", otherwise "incomplete model"
  // with the names.
  EXPECT_EQ(render_user_show(show),
            "User: ann\\x1b[2J (current)\n"
            "Description: left-handed\n"
            "Hand model calibration (per user + hand side):\n"
            "  Left : calibrated  left_hand.urdf  1.0 KB  2026-03-01 16:15 UTC+08:00\n"
            "  Right: not calibrated\n"
            "Tactile calibration (per device SN):\n"
            "  SN ZG1J0001: calibrated  2026-03-01 08:00 UTC+08:00\n"
            "  SN ZG1J0002: not calibrated\n"
            "  SN ZG1J0003: incomplete model  (missing contact.npz, contact.json)");
  // Every part of a calibrated line unknown: three blank pairs remain; no tactile entry: "none".
  EXPECT_EQ(render_hand_line("Right", {.calibrated = true}), "  Right: calibrated" + std::string(6, ' '));
  // Keeps only what follows the last line break, so the check does not depend on the sections
  // above.
  EXPECT_EQ(render_user_show({.name = "x"}).substr(render_user_show({.name = "x"}).rfind('\n') + 1), "  none");
}

TEST_F(PlainText, ComponentExportPreviewAndImportTexts) {
  const ComponentView present{.name = "hand_model.left", .state = "present"};
  const ComponentView tactile{.name = "tactile.model", .device_sn = "ZG1J0001", .state = "present"};
  const ComponentView missing{.name = "hand_model.right", .state = "missing"};
  const ComponentView skipped{.name = "tactile.model", .device_sn = "ZG1J0002", .state = "skipped",
                              .reason = "incomplete_model", .detail = "missing contact.npz"};
  const ComponentView bare{.name = "tactile.run", .state = "skipped"};
  // A missing component is not worth a line, so a list of nothing else reads the same as an empty
  // one.
  EXPECT_EQ(render_components({}), "  (no artifacts)");
  EXPECT_EQ(render_components({missing}), "  (no artifacts)");
  // With skipped components but none present, the first line says "(none installed)" so that the
  // warnings do not stand alone. A component without a reason shows its state in that place, hence
  // "skipped: skipped".
  EXPECT_EQ(render_components({skipped, bare}),
            "  (none installed)\n  ⚠ tactile.model [ZG1J0002] (skipped: incomplete_model \u2014 missing contact.npz)\n"
            "  ⚠ tactile.run (skipped: skipped)");
  // Present components come first and warnings last, whatever the input order. Here the skipped
  // one was given first and still ends up below the other two.
  EXPECT_EQ(render_components({skipped, present, missing, tactile}),
            "  - hand_model.left\n  - tactile.model [ZG1J0001]\n"
            "  ⚠ tactile.model [ZG1J0002] (skipped: incomplete_model \u2014 missing contact.npz)");

  EXPECT_EQ(render_export_result({.path = "/b.zip", .name = "ann", .size_bytes = 1048576, .components = {present}}),
            "✔ Exported calibration data for user 'ann' → /b.zip (1.0 MB)\nContents:\n  - hand_model.left");
  // An unknown size drops the brackets as well, not just the number.
  EXPECT_EQ(render_export_result({.path = "/b.zip", .name = "ann"}),
            "✔ Exported calibration data for user 'ann' → /b.zip\nContents:\n  (no artifacts)");

  // The exported time is shown without seconds and in UTC, the zone set by the fixture. Each
  // conflict gets a line of its own.
  EXPECT_EQ(render_bundle_preview({.source_user = "bob", .created_at = "2026-03-01T23:30:00+00:00",
                                   .bundle_version = 3, .components = {present},
                                   .conflicts = {"left-hand model", "tactile model [SN ZG1J0001]"}}),
            "  Source user: bob\n  Bundle version: 3\n  Exported at: 2026-03-01 23:30 UTC\nContents:\n  - hand_model.left\n"
            "⚠ conflicts with the target profile's existing artifacts:\n  left-hand model\n"
            "  tactile model [SN ZG1J0001]");
  // A time that cannot be parsed is shown as it stands, since it may still tell the reader
  // something. A missing version reads "unknown", and without conflicts the warning is left out.
  EXPECT_EQ(render_bundle_preview({.source_user = "bob", .created_at = "last week"}),
            "  Source user: bob\n  Bundle version: unknown\n  Exported at: last week\nContents:\n  (no artifacts)");

  const ComponentView right{.name = "hand_model.right", .state = "present"};
  // Hand models with a backup path give both closing lines. The next case, a tactile model without
  // a backup, gives neither.
  EXPECT_EQ(render_import_result({.name = "ann", .components = {present, right}, .backup_path = "/bk"}),
            "✔ Imported into current user 'ann'.\nInstalled:\n  - hand_model.left\n  - hand_model.right\n"
            "Previous artifacts backed up to: /bk\nOnline hand model hot-reloaded; no restart needed.");
  EXPECT_EQ(render_import_result({.name = "ann", .components = {tactile}}),
            "✔ Imported into current user 'ann'.\nInstalled:\n  - tactile.model [ZG1J0001]");
  EXPECT_EQ(check_success_line("done"), "✔ done");
}

TEST_F(UserHome, ArtefactsAsTheyLieOnDisk) {
  const auto ann = named("u_ann", "ann");
  // A user's files lie under the id, not the name, so the tree below must use "u_ann".
  const fs::path base = sdk() / "users" / "u_ann";
  write(sdk() / "models" / "left_hand.urdf", "<robot/>");  // the default user's: never its own
  write(base / "models" / "right_hand.urdf", "<robot/>");
  fs::create_directories(base / "models" / "left_hand.urdf");  // not a regular file
  // Only a table for tactile_binary makes a device count. The next two files, one with another
  // table and one that is not valid TOML, are passed over without failing the whole read.
  write(base / "params" / "ZG1J0001.toml", "[algorithms.tactile_binary]\nsensitivity = 0.5\n");
  write(base / "params" / "ZG1J0009.toml", "[algorithms.other]\nx = 1\n");
  write(base / "params" / "ZG1J0008.toml", "not toml = = \n");
  // One of the three model files, so a partial model; the following device has all three.
  write(base / "tactile" / "ZG1J0002" / "model" / "contact.json", "{}");
  write(base / "tactile" / "ZG1J0003" / "model" / "contact.safetensors", "x");
  write(base / "tactile" / "ZG1J0003" / "model" / "contact.npz", "x");
  write(base / "tactile" / "ZG1J0003" / "model" / "contact.json", "{}");
  // The runs are written in reverse order to show that the result is sorted. The empty file is
  // there only to bring its directory into being.
  write(base / "tactile" / "ZG1J0003" / "calibration-data" / "run_b" / "x", "");
  write(base / "tactile" / "ZG1J0003" / "calibration-data" / "run_a" / "x", "");
  // The space makes this an invalid serial number, so the directory is ignored although it holds a
  // model file.
  write(base / "tactile" / "bad serial" / "model" / "contact.json", "{}");

  const auto a = infra::user_artifacts(ann);
  EXPECT_FALSE(a.left_hand);
  ASSERT_TRUE(a.right_hand);
  // "<robot/>" is eight bytes long.
  EXPECT_EQ(a.right_hand->size, 8u);
  EXPECT_TRUE(a.right_hand->modified);
  // The index accesses below need exactly three entries. Of the six names written, ZG1J0008,
  // ZG1J0009 and "bad serial" drop out. The rest are merged from the params and tactile
  // directories in the order of their serial numbers.
  ASSERT_EQ(a.tactile.size(), 3u);
  EXPECT_EQ(a.tactile[0].serial, "ZG1J0001");
  EXPECT_TRUE(a.tactile[0].sensitivity_set);
  // Partial means some files but not all. With none at all the flag stays false, although the list
  // still names all three files.
  EXPECT_FALSE(a.tactile[0].model_partial);
  EXPECT_EQ(a.tactile[0].missing_model_files, (std::vector<std::string>{"contact.safetensors", "contact.npz", "contact.json"}));
  EXPECT_EQ(a.tactile[1].serial, "ZG1J0002");
  EXPECT_TRUE(a.tactile[1].model_partial);
  EXPECT_FALSE(a.tactile[1].model_complete);
  // A partial model has no modification time; only the complete one does.
  EXPECT_FALSE(a.tactile[1].model_modified);
  EXPECT_EQ(a.tactile[1].missing_model_files, (std::vector<std::string>{"contact.safetensors", "contact.npz"}));
  EXPECT_TRUE(a.tactile[2].model_complete);
  EXPECT_TRUE(a.tactile[2].model_modified);
  EXPECT_EQ(a.tactile[2].runs, (std::vector<std::string>{"run_a", "run_b"}));

  // The default user is marked by its flag. A left hand file does lie in its models directory, so
  // the check below is not passed by mere absence.
  sdk::UserInfo def = named("", "Default");
  def.is_default = true;
  const auto d = infra::user_artifacts(def);
  EXPECT_FALSE(d.left_hand) << "the default user holds no hand model";
  // An id that would climb out of the users directory gives no tactile entries.
  EXPECT_TRUE(infra::user_artifacts(named("../escape", "x")).tactile.empty());
  EXPECT_EQ(infra::import_backup_root(), sdk() / "calibration-import-backups");

  // Builds the view from the artefacts already read. For ZG1J0001 it empties the list of three
  // missing files, so that the show text says "not calibrated" and not "incomplete model".
  const auto view = show_view(ann, false, a);
  EXPECT_TRUE(view.right_hand.calibrated);
  EXPECT_EQ(view.right_hand.file_name, std::optional<std::string>("right_hand.urdf"));
  EXPECT_TRUE(view.tactile[0].missing_model_files.empty()) << "no model file at all: nothing is missing";
  // list_row is not given the artefacts, so it has to find them itself under the test's HOME.
  const auto row = list_row(ann, true);
  EXPECT_EQ(row.calibrated->right, true);
  EXPECT_EQ(row.calibrated->left, false);
}

TEST(UserHelpers, TactileReportStageOneAndBundleEntries) {
  // Valid input with its looser points: an integer where a decimal is expected, null for optional
  // values, pose names out of order and a space before the end.
  const std::string good = R"({"poses_collected":3,"frames_per_pose":{"b":2,"a":1},"epochs":60,"best_val_loss":1,)"
                           R"("alive_taxels":118,"dead_pct":1.5,"installed":true,"model_dir":null,)"
                           R"("verified_alive_taxels":null} )";
  auto ok = report::tactile_calibration_report_from_result("ZG1J0001", good);
  ASSERT_TRUE(ok) << ok.error().alternate();
  EXPECT_EQ(ok->model_dir, std::nullopt);
  // The poses are ordered by name, so "a" comes first although the JSON gives "b" first.
  EXPECT_EQ(ok->frames_per_pose.begin()->first, "a");
  // No data at all has its own message, apart from the one for data that cannot be read.
  EXPECT_EQ(report::tactile_calibration_report_from_result("S", std::nullopt).error().message(),
            "SDK tactile calibration completed without result data");
  // Three ways to be unreadable: required fields missing, a second value after a valid object, and
  // a bare null.
  for (const std::string& bad : std::vector<std::string>{R"({"poses_collected":3})", good + " 7", "null"}) {
    auto r = report::tactile_calibration_report_from_result("S", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "SDK returned invalid tactile calibration data") << bad;
    EXPECT_EQ(r.error().chain().size(), 2u) << "the reader's error is the cause";
  }

  // The label is the first six characters. A shorter serial number stays whole, and an absent or
  // empty one becomes "unknown".
  EXPECT_EQ(format::short_serial_label(std::string("ZG1J0001")), "ZG1J00");
  EXPECT_EQ(format::short_serial_label(std::string("ZG1J0")), "ZG1J0");
  EXPECT_EQ(format::short_serial_label(std::nullopt), "unknown");
  EXPECT_EQ(format::short_serial_label(std::string()), "unknown");

  // A trailing slash on the base makes no difference, and a backslash in the path becomes a slash.
  // A path outside the base, or the base itself, gives an empty string.
  EXPECT_EQ(infra::relative_slash_path("/a/b/c.txt", "/a"), "b/c.txt");
  EXPECT_EQ(infra::relative_slash_path("/a/b/c.txt", "/a/"), "b/c.txt");
  EXPECT_EQ(infra::relative_slash_path("/a/b\\c.txt", "/a"), "b/c.txt");
  EXPECT_EQ(infra::relative_slash_path("/ab/c.txt", "/a"), "") << "components, not text";
  EXPECT_EQ(infra::relative_slash_path("/x/c.txt", "/a"), "");
  EXPECT_EQ(infra::relative_slash_path("/a", "/a"), "");

  std::vector<std::string> mine, all{"earlier"};
  // Adds "device ", the label, a colon and the cause as one entry.
  infra::push_device_failure(mine, "ZG1J00", "timed out");
  // Moves the entries to the end of the shared list, after those already there, and leaves the
  // source empty, so appending it again cannot repeat them.
  infra::append_failures(mine, all);
  EXPECT_TRUE(mine.empty());
  EXPECT_EQ(all, (std::vector<std::string>{"earlier", "device ZG1J00: timed out"}));
  // With a count of zero no worker would take up the work.
  EXPECT_GE(infra::worker_count(), 1u);
}

}  // namespace
}  // namespace user_views_test
}  // namespace zarn::cli::user
