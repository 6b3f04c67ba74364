// Report records: golden pretty JSON, compact JSON and human text per case (test/golden/reports.txt), then the
// emission rule, the calibration events' modes, and the builders of records.
//
// ZARN_UPDATE_GOLDEN=1 rewrites the golden file from what the code prints; read the diff before committing it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <zarn/nlohmann_json.hpp>

#include "app/version_report.hpp"
#include "commands/upgrade/flash.hpp"
#include "console/style.hpp"
#include "report/bundle.hpp"
#include "report/device.hpp"
#include "report/doctor.hpp"
#include "report/emit.hpp"
#include "report/hand_model.hpp"
#include "report/logs.hpp"
#include "report/recording.hpp"
#include "report/tactile.hpp"
#include "report/update.hpp"
#include "report/upgrade.hpp"
#include "report/user.hpp"
#include "report/viz.hpp"
#include "test_support.hpp"

namespace zarn::cli::report {
namespace records_test {  // its own names in the unity unit it shares
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;

// Keeps members in the order of the text, since Json is the ordered variant. Malformed text
// throws, so a typo in a case shows up as a failed test and not as an odd record.
JsonValue json(const char* text) { return JsonValue(Json::parse(text)); }

// Calendar arithmetic on sys_days involves no time zone, so the instant is the same on every
// machine. The last argument adds a fraction: 1'000'000 ns puts the time 1 ms past the full
// second.
format::Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return format::Timestamp(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// The three forms of a record; human is empty for records whose text the command renders.
struct Forms {
  // Text from OutputMode::Json, spread over indented lines.
  std::string pretty;
  // Text from OutputMode::Jsonl; GoldenForms requires it to equal the pretty text parsed and
  // dumped again.
  std::string compact;
  std::string human;
};

// For records without a human text of their own: the empty third form makes GoldenForms skip that
// section. value() throws when a record cannot be serialised, which fails the test that asked for
// it.
template <class R>
Forms json_forms(const R& r) {
  return {json_text(r, OutputMode::Json).value(), json_text(r, OutputMode::Jsonl).value(), ""};
}
// For records that human_text can render. It builds on json_forms, so the two JSON texts come
// about the same way for both kinds of case.
template <class R>
Forms forms(const R& r) {
  Forms f = json_forms(r);
  f.human = human_text(r);
  return f;
}

// ---- the cases ----

FirmwareInfo firmware(std::string version, std::uint64_t size, std::string date, const char* notes) {
  // One version string feeds the id, the manifest and the download URL, so they cannot disagree
  // within a case. `notes` is JSON text, not prose: the cases pass an object with a description,
  // an empty object and null. Text that does not parse throws at value().
  return FirmwareInfo{.id = "fw-" + version,
                      .device_type_code = "ZH2",
                      .version = version,
                      .file_size = size,
                      .sha256 = "ab12",
                      .manifest = Manifest{.version = version,
                                           .device_type = "zarn_hand_2",
                                           .digest = {.value = "ab12", .algorithm = "sha256"},
                                           .size = size,
                                           .release_date = std::move(date),
                                           .release_notes = core::json::parse(notes).value()},
                      .download_url = "https://fw.example.invalid/" + version};
}

HistoryRow history_row(std::string id, std::string started, std::optional<double> duration,
                       std::optional<std::uint64_t> size, std::string status) {
  // Just the members that differ between rows are parameters. Devices, channels and failures start
  // empty, and the case that needs them fills them in afterwards.
  return HistoryRow{.run_id = std::move(id),
                    .preset = "teleop",
                    .started_at = std::move(started),
                    .duration_s = duration,
                    .size_bytes = size,
                    .status = std::move(status),
                    .path = "/rec/run",
                    .devices = {},
                    .channels = {},
                    .failures = {}};
}

ExportRenderReport export_report(std::uint64_t snapshots, std::uint64_t recordings, std::uint64_t failures,
                                 std::vector<std::string> warnings) {
  // `snapshots` and `failures` each drive more than one member. With (2, 3, 1) the dump is
  // included, snapshots and flash logs are both 2 and the diagnosis is "partial"; with (0, 0, 0)
  // the dump is left out and the diagnosis is "ok". The file counts 7, 5 and 5 are the same in
  // both.
  return ExportRenderReport{.log_directory = "/home/u/.zarn/logs",
                            .date_range = "2026-03-01..2026-03-02",
                            .text_sources = {"cli", "sdk"},
                            .include_dump = snapshots > 0,
                            .discovered = 7,
                            .selected = 5,
                            .exported = 5,
                            .snapshot_status = "ok",
                            .diagnosis_summary = failures > 0 ? "partial" : "ok",
                            .device_snapshots = snapshots,
                            .flash_logs = snapshots,
                            .recordings = recordings,
                            .output_path = "/tmp/zarn-support.zip",
                            .output_size = "1.2 MiB",
                            .failures = failures,
                            .logs_summary = "ok",
                            .warnings = std::move(warnings),
                            .exported_at = "2026-03-02T10:00:00+00:00"};
}

// Built member by member: g++ 12 takes the nested optionals of a braced UpdateReport for uninitialised.
SkillsReport skills(SkillsStatus status, std::optional<std::string> version) {
  // Members that are not set here keep the defaults of SkillsReport.
  SkillsReport r;
  r.status = status;
  r.version = std::move(version);
  return r;
}

UpdateReport update(std::string current, std::string latest, bool available, std::optional<std::string> changelog,
                    SkillsReport skills, std::optional<std::string> action) {
  UpdateReport r;
  r.current = std::move(current);
  r.latest = std::move(latest);
  r.update_available = available;
  // Built from r.latest and not from the parameter, which was moved from two lines above. Keep
  // this line after that move.
  r.url = "https://example.invalid/releases/" + r.latest;
  r.changelog = std::move(changelog);
  r.skills = std::move(skills);
  r.action = std::move(action);
  return r;
}

// The calibration events share this identity, so a change here alters the golden text of each
// event that carries a user.
calibration::UserIdentity user() { return {.user_id = "u-1", .display_name = "Ada"}; }

// A case holds a function and not a finished record. The table therefore costs nothing at
// start-up, and the texts are made inside the test, after SetUp has fixed colours, time zone and
// locale.
struct Case {
  const char* name;
  // A plain function pointer: the lambdas in the table must capture nothing, or they no longer
  // convert to it.
  Forms (*make)();
};

// The name becomes part of the golden heading, so names must be unique and a renamed case needs
// its golden sections renamed too. Order in the table matters only for the order in which a
// rewritten file lists the sections, because the comparison looks them up by heading.
const Case kCases[] = {
    // ---- general records ----
    {"version", [] { return forms(version_report(test::kBuild, false)); }},
    {"version --long", [] { return forms(version_report(test::kBuild, true)); }},
    {"update: check, newer release with notes",
     [] {
       // The notes start with a blank line and mix a heading, list items at two depths, closed
       // marks, a single asterisk and unclosed marks, so that one text passes through many
       // branches of the changelog rendering.
       return forms(update("2026.10.26", "2026.11.2", true,
                           "\n## Changes\n- New `--lan` flag, **BREAKING** default\n  - nested * item\n"
                           "A ` lone and ** pair\n",
                           skills(SkillsStatus::UpToDate, "1.4.0"), std::nullopt));
     }},
    {"update: check, blank notes",
     [] {
       // Notes that are present but hold only white space. The next case passes nullopt instead,
       // so blank text and absent text each have their own golden form.
       return forms(update("1.0.0", "1.1.0", true, " \n\t\n", skills(SkillsStatus::UpdateRequired, std::nullopt),
                           std::nullopt));
     }},
    {"update: nothing newer, skills not installed",
     [] {
       // `action` is set here, while the --check case with the same two versions leaves it empty.
       // That is what tells a finished update run from a mere check.
       return forms(update("1.0.0", "1.0.0", false, std::nullopt, skills(SkillsStatus::NotInstalled, std::nullopt),
                           "up-to-date"));
     }},
    {"update: upgraded with stale skills",
     [] {
       UpdateReport r =
           update("1.0.0", "1.1.0", true, "notes", skills(SkillsStatus::UpdateRequired, "0.9"), "upgraded");
       // The update() helper has no parameter for stale skills, so they are added afterwards. One
       // row was moved and has a path, the other failed and has an error but neither version nor
       // path.
       r.stale_skills = {{.name = "old", .version = "0.1", .action = "moved", .path = "/s/old", .error = {}},
                         {.name = "bad", .version = {}, .action = "failed", .path = {}, .error = "denied"}};
       return forms(r);
     }},
    {"update --check: up to date",
     [] {
       return forms(update("1.0.0", "1.0.0", false, std::nullopt, skills(SkillsStatus::UpToDate, std::nullopt),
                           std::nullopt));
     }},
    {"update --skills",
     [] {
       // The version of the installed skills, and the version, path and error of the stale one,
       // are absent together, so this pins how a row of missing values is written.
       return forms(SkillsOnlyReport{
           .skills = {.status = SkillsStatus::NotInstalled, .version = {}},
           .stale_skills = {{.name = "s", .version = {}, .action = "kept", .path = {}, .error = {}}}});
     }},
    {"devices: none", [] { return forms(DeviceListReport{}); }},
    {"devices: two",
     [] {
       // The two rows complement each other: the USB glove has a port and no IP address, the UDP
       // hand has an IP address and no port.
       return forms(DeviceListReport{.devices = {{.sn = "ZG1A0001",
                                                  .device_type = "zarn_glove",
                                                  .transport = "Usb",
                                                  .address = "/dev/ttyACM0",
                                                  .usb_port = "1-2",
                                                  .ip = std::nullopt},
                                                 {.sn = "ZH2B0002",
                                                  .device_type = "zarn_hand_2",
                                                  .transport = "Udp",
                                                  .address = "192.168.1.20:50001",
                                                  .usb_port = std::nullopt,
                                                  .ip = "192.168.1.20"}}});
     }},
    {"ping: every device answers",
     [] {
       return forms(PingReport{.devices = {{.sn = "ZG1A0001",
                                            .status = "ok",
                                            .firmware_version = "1.2.3",
                                            .device_type = "zarn_glove",
                                            .transport = "Usb",
                                            .device_ip = std::nullopt,
                                            .data_port = std::nullopt,
                                            .error = std::nullopt}}});
     }},
    {"ping: one failure",
     [] {
       // The failed row has nothing but its serial number, status and error, which is what remains
       // when a device does not answer. Beside a full row it shows how the absent values are
       // written.
       return forms(PingReport{.devices = {{.sn = "ZH2B0002",
                                            .status = "ok",
                                            .firmware_version = "2.0.0",
                                            .device_type = "zarn_hand_2",
                                            .transport = "Udp",
                                            .device_ip = "192.168.1.20",
                                            .data_port = 50001,
                                            .error = std::nullopt},
                                           {.sn = "ZG1X",
                                            .status = "failed",
                                            .firmware_version = std::nullopt,
                                            .device_type = std::nullopt,
                                            .transport = std::nullopt,
                                            .device_ip = std::nullopt,
                                            .data_port = std::nullopt,
                                            .error = "timed out"}}});
     }},
    {"get: a value", [] { return forms(GetReport{.path = "rate/request", .value = json(R"({"hz":100,"on":true})")}); }},
    {"get: no value", [] { return forms(GetReport{.path = "x/y", .value = std::nullopt}); }},
    {"resources",
     [] {
       // The three access patterns, read and write, read only, and subscribe without publish, sit
       // in one report so that a swapped flag changes the golden text.
       return forms(ResourceListReport{
           .sn = "ZH2B0002",
           .params = {{.path = "rate/request", .can_get = true, .can_set = true},
                      {.path = "info/sn", .can_get = true, .can_set = false}},
           .topics = {{.path = "joint_state", .can_sub = true, .can_pub = false}}});
     }},
    {"logs path", [] { return forms(LogDirReport{.path = "/home/u/.zarn/logs"}); }},
    {"calib tactile: no model dir",
     [] {
       // The poses are given out of alphabetical order on purpose to matter: the builder test
       // further down expects sorted keys, "a" before "b", whatever order came in.
       return forms(CalibrationReport{.success = true,
                                      .sn = "ZG1A0001",
                                      .poses_collected = 3,
                                      .frames_per_pose = {{"press", 120}, {"flat", 100}, {"idle", 90}},
                                      .epochs = 60,
                                      .best_val_loss = 0.012345,
                                      .alive_taxels = 118,
                                      .dead_pct = 1.66,
                                      .installed = false,
                                      .model_dir = std::nullopt,
                                      .verified_alive_taxels = std::nullopt});
     }},
    {"calib tactile: installed",
     [] {
       // JSON has no number for NaN, so this case pins what stands in its place. The zero for
       // dead_pct is written as an integer here but belongs to a fractional member.
       return forms(CalibrationReport{.success = true,
                                      .sn = "ZG1A0001",
                                      .poses_collected = 1,
                                      .frames_per_pose = {{"flat", 100}},
                                      .epochs = 10,
                                      .best_val_loss = NAN,
                                      .alive_taxels = 120,
                                      .dead_pct = 0,
                                      .installed = true,
                                      .model_dir = "/m/ZG1A0001",
                                      .verified_alive_taxels = 119});
     }},
    {"user show",
     [] {
       // Rendered by the command, hence json_forms. The two calibration times differ in kind: the
       // left hand's has a fraction of 1 ms, the second glove's falls on a full second. The right
       // hand is left at its defaults, which pins the form of a hand without calibration.
       return json_forms(ShowView{
           .name = "Ada",
           .is_current = true,
           .description = std::nullopt,
           .left_hand = {.calibrated = true,
                         .file_name = "left.json",
                         .size_bytes = 2048,
                         .calibrated_at = utc(2026, 3, 1, 10, 0, 0, 1'000'000)},
           .right_hand = {},
           .tactile = {{.sn = "ZG1A0001", .calibrated = false, .missing_model_files = {"contact.npz"}},
                       {.sn = "ZG1A0002", .calibrated = true, .calibrated_at = utc(2026, 3, 2, 0, 0, 0)}}});
     }},

    // ---- firmware upgrade ----
    {"upgrade --list",
     [] {
       // The devices cover different catalog states. The first has notes with blank and mark-only
       // lines before the useful text, then a release whose notes are blank; 1572864 bytes are
       // exactly 1.5 MiB. The second has versions that are no numbers and a manifest without
       // notes. The third has an error and still carries a firmware, with a date that is no date
       // and null notes.
       return forms(UpgradeListReport{
           .devices = {
               {.sn = "ZH2B0002",
                .current_version = "v2.1.0",
                .error = std::nullopt,
                .firmwares = {firmware("2.1.0", 1572864, "2026-03-01T08:00:00Z",
                                       R"({"en-US":{"update_description":"\n  **\n * Faster grip\nsecond"}})"),
                              firmware("2.0.0", 1000, "2026-01-15", R"({"en-US":{"update_description":"  "}})")}},
               {.sn = "ZH2C0003",
                .current_version = "vnext",
                .error = std::nullopt,
                .firmwares = {firmware("next", 2048, "2026-02-01T00:00:00Z", R"({})")}},
               {.sn = "ZH2D0004",
                .current_version = std::nullopt,
                .error = "catalog unreachable",
                .firmwares = {firmware("2.1.0", 1, "x", "null")}},
           }});
     }},
    {"upgrade --check: none available",
     [] {
       // Current and latest version are equal and the status says so. The report prints the status
       // it is given, so a case has to keep the two consistent itself.
       return forms(UpgradeCheckReport{.devices = {{.sn = "ZG1A0001",
                                                    .device_type = "zarn_glove",
                                                    .current_version = "1.2.3",
                                                    .latest_version = "1.2.3",
                                                    .status = "up to date",
                                                    .error = std::nullopt}}});
     }},
    {"upgrade --check: one update, one error",
     [] {
       // 1.10.0 is newer than 1.2.3 although it sorts before it as text. The second device failed
       // before its type or versions were known, so those are empty next to an error.
       return forms(UpgradeCheckReport{.devices = {{.sn = "ZG1A0001",
                                                    .device_type = "zarn_glove",
                                                    .current_version = "1.2.3",
                                                    .latest_version = "1.10.0",
                                                    .status = "update available",
                                                    .error = std::nullopt},
                                                   {.sn = "ZH2B0002",
                                                    .device_type = std::nullopt,
                                                    .current_version = std::nullopt,
                                                    .latest_version = std::nullopt,
                                                    .status = "unknown",
                                                    .error = "no reply"}}});
     }},
    {"upgrade: all ok",
     [] {
       // A finished row: the version read back afterwards equals the expected one, and neither
       // note nor error is set.
       return forms(UpgradeReport{.devices = {{.sn = "ZG1A0001",
                                               .status = "ok",
                                               .firmware_before = "1.2.3",
                                               .firmware_expected = "1.3.0",
                                               .firmware_after = "1.3.0",
                                               .duration_s = 42,
                                               .note = std::nullopt,
                                               .error = std::nullopt}}});
     }},
    {"upgrade: mixed",
     [] {
       // The row comes from the real builder, so the golden text also pins how a nested error is
       // flattened: context first, then the message, then its cause.
       UpgradeRow failed = upgrade::failed_upgrade_row(
           "ZH2B0002", "2.0.0", Error::caused_by("flash failed", Error("device rebooted")).context("upgrade"));
       // Set by hand, so that one row carries a note and an error together.
       failed.note = "retry later";
       // One row of each outcome, so the counts in the human summary each come to one and a
       // mixed-up counter would not be hidden by a zero.
       return forms(UpgradeReport{
           .devices = {{.sn = "ZG1A0001",
                        .status = "ok",
                        .firmware_before = "1.2.3",
                        .firmware_expected = "1.3.0",
                        .firmware_after = "1.3.0",
                        .duration_s = 42,
                        .note = std::nullopt,
                        .error = std::nullopt},
                       upgrade::skipped_upgrade_row("ZG1A0002", "1.3.0", "already on the target version"),
                       failed}});
     }},
    {"upgrade rollback",
     [] {
       // The version after the run is lower than the one before, which for a rollback is success.
       return forms(RollbackReport{.sn = "ZH2B0002",
                                   .status = "ok",
                                   .firmware_before = "2.1.0",
                                   .firmware_after = "2.0.0",
                                   .duration_s = 30,
                                   .error = std::nullopt});
     }},

    // ---- logs, dumps and recordings ----
    {"logs list: no files",
     [] {
       // Nothing found and no day count: `days` is nullopt here and 2 in the next case, which pins
       // both forms of the range.
       return forms(LogListReport{.directory = "/l", .date_range = "2026-03-01", .days = std::nullopt, .total = 0,
                                  .shown = 0, .files = {}});
     }},
    {"logs list: files",
     [] {
       // `total` exceeds `shown`, and `files` holds the two shown ones. The sizes are exactly 1
       // KiB and 1 MiB, the points where a size text changes its unit.
       return forms(LogListReport{.directory = "/l",
                                  .date_range = "2026-02-28..2026-03-01",
                                  .days = 2,
                                  .total = 3,
                                  .shown = 2,
                                  .files = {{.source = "cli", .date = "2026-03-01", .file_name = "cli.jsonl",
                                             .kind = "text", .size_bytes = 1024},
                                            {.source = "device", .date = "2026-02-28", .file_name = "comm.log",
                                             .kind = "text", .size_bytes = 1048576}}});
     }},
    {"bundle manifest: every collection",
     [] {
       // Fills each collection once. The counts are plain members and are kept in step by hand:
       // the calibration runs hold 2 and 1 files, hence 3 exported files. Run r2 is still being
       // recorded, so it has no end time and is marked as a partial snapshot. The last failure has
       // no path, unlike the first.
       return json_forms(ExportManifest{
           .env_id = "a1b2c3",
           .exported_at = "2026-03-01T09:30:00+0800",
           .date_range = {.from = "2026-02-28", .to = "2026-03-01"},
           .log_sources = {"cli", "sdk"},
           .collections =
               {.host_snapshot = RedactedFileExport{.redacted = true, .path = "host_snapshot.json"},
                .doctor_diagnosis = RedactedFileExport{.redacted = true, .path = "doctor_diagnosis.json"},
                .text_and_dump_bin_log =
                    TextAndDumpBinLogExport{.redacted = true,
                                            .include_dump_bin = true,
                                            .files = {{.path = "logs/2026-03-01/cli_2026-03-01.jsonl",
                                                       .kind = "log", .size_bytes = 120},
                                                      {.path = "logs/2026-03-01/device_2026-03-01.bin",
                                                       .kind = "dump", .size_bytes = 64}}},
                .device_snapshots = DeviceSnapshotsExport{
                    .redacted = false,
                    .devices = {{.sn = "ZH2K0001", .device_type = "zh2", .path = "devices/ZH2K0001_device.json"}}},
                .flash_logs = FlashLogsExport{.redacted = false,
                                              .devices = {{.sn = "ZH2K0001", .path = "devices/ZH2K0001_flash.jsonl"}}},
                .calibration_recordings =
                    CalibrationRecordingsExport{
                        .redacted = false,
                        .data_class = "raw",
                        .discovered_runs = 3,
                        .selected_runs = 2,
                        .exported_runs = 2,
                        .exported_files = 3,
                        .runs = {{.run_id = "r1", .source = "calibrate", .status = "complete",
                                  .started_at = "2026-03-01T08:00:00Z", .ended_at = "2026-03-01T08:05:00Z",
                                  .time_basis = "manifest", .partial_snapshot = false,
                                  .files = {"manifest.json", "steps/1.jsonl"}},
                                 {.run_id = "r2", .source = "calibrate", .status = "recording",
                                  .started_at = "2026-03-01T09:00:00Z", .ended_at = {},
                                  .time_basis = "directory", .partial_snapshot = true,
                                  .files = {"manifest.json"}}}},
                .recordings = RecordingsExport{.redacted = false,
                                               .data_class = "raw",
                                               .selected_runs = 1,
                                               .exported_runs = 1,
                                               .exported_files = 2,
                                               .runs = {{.run_id = "t1", .status = "finished", .complete = true,
                                                         .files = {"manifest.json", "t1.mcap"}}}}},
           .failures = {{.stage = "recording_export", .path = "recordings/t2", .error = "missing file"},
                        {.stage = "diagnosis", .path = {}, .error = "timed out"}}});
     }},
    {"bundle manifest: no collections",
     [] {
       // `collections` is left at its defaults, which pins the form of a manifest for which
       // nothing was collected. The UTC offset is negative here and positive in the case above.
       return json_forms(ExportManifest{.env_id = "unknown",
                                        .exported_at = "2026-03-01T09:30:00-0500",
                                        .date_range = {.from = "2026-03-01", .to = "2026-03-01"},
                                        .log_sources = {},
                                        .collections = {},
                                        .failures = {}});
     }},
    {"logs dump",
     [] {
       // Four kinds of row: dumped but with 2 partial failures, failed with neither type nor
       // error, failed with both, and skipped. The second pins the human text when there is
       // nothing to say about the reason.
       return forms(DumpReport{.devices = {{.sn = "ZG1A0001",
                                            .status = "ok",
                                            .device_type = "zarn_glove",
                                            .snapshot_path = "/d/ZG1A0001.json",
                                            .flash_path = "/d/ZG1A0001.flash.jsonl",
                                            .failures = 2,
                                            .error = std::nullopt},
                                           {.sn = "ZH2B0002",
                                            .status = "failed",
                                            .device_type = "",
                                            .snapshot_path = std::nullopt,
                                            .flash_path = std::nullopt,
                                            .failures = 0,
                                            .error = std::nullopt},
                                           {.sn = "ZH2B0003",
                                            .status = "failed",
                                            .device_type = "zarn_hand_2",
                                            .snapshot_path = std::nullopt,
                                            .flash_path = std::nullopt,
                                            .failures = 0,
                                            .error = "connect refused"},
                                           {.sn = "ZH1C0004",
                                            .status = "skipped",
                                            .device_type = "zarn_hand",
                                            .snapshot_path = std::nullopt,
                                            .flash_path = std::nullopt,
                                            .failures = 0,
                                            .error = std::nullopt}}});
     }},
    {"logs export: everything", [] { return forms(export_report(2, 3, 1, {"dump skipped for ZH2B0002"})); }},
    {"logs export: plain", [] { return forms(export_report(0, 0, 0, {})); }},
    {"record list",
     [] {
       // The values reach the large units: 3725.4 s are 1 h 2 min 5.4 s, and 3221225472 bytes are
       // exactly 3 GiB.
       HistoryRow full = history_row("20260301-100000", "2026-03-01T10:00:00Z", 3725.4, 3221225472, "completed");
       // The second device lacks firmware version and handedness, so a full and a sparse device
       // stand side by side in one run.
       full.devices = {{.sn = "ZG1A0001", .device_type = "zarn_glove", .firmware_version = "1.2.3",
                        .handedness = "left"},
                       {.sn = "ZH2B0002", .device_type = "zarn_hand_2", .firmware_version = {}, .handedness = {}}};
       full.channels = {{.name = "glove/emf", .path = "/glove/emf", .source = "glove", .scope = "device",
                         .schema_id = 257, .required = true}};
       // Failures inside a run, as opposed to those of the report below, which name recordings
       // that could not be listed at all.
       full.failures = {"channel /hand/tactile had no data"};
       // The second row tests the fallbacks: a start time that is not a timestamp, and neither
       // duration nor size.
       return forms(HistoryReport{
           .recordings = {full, history_row("20260302-x", "yesterday", std::nullopt, std::nullopt, "partial")},
           .failures = {"/rec/broken"}});
     }},
    {"record list: only unreadable manifests",
     [] { return forms(HistoryReport{.recordings = {}, .failures = {"/rec/a", "/rec/b"}}); }},
    {"record list: nothing", [] { return forms(HistoryReport{}); }},
    {"recording: completed",
     [] {
       // 1536 bytes are 1.5 KiB, a size that is not a whole number of units. No warnings, in
       // contrast to the next case.
       return forms(RecordingReport{.status = "completed", .duration_s = 3725.4, .size_bytes = 1536,
                                    .output_path = "/rec/20260301-100000", .warnings = {}});
     }},
    {"recording: partial",
     [] {
       // 59.6 s lies just under a minute, where rounding up to 60 and cutting down to 59 give
       // different texts. The size of 0 bytes is the other boundary.
       return forms(RecordingReport{.status = "partial", .duration_s = 59.6, .size_bytes = 0, .output_path = "/rec/r",
                                    .warnings = {"glove stream stalled", "hand stream lagged"}});
     }},
    {"recording progress",
     [] { return json_forms(ProgressEvent{.event = "progress", .duration_s = 1.5, .size_bytes = 4096, .frames_dropped = 3}); }},

    // ---- doctor ----
    {"doctor --list",
     [] {
       // The first item has no effects and the second has one. An empty list is left out of the
       // JSON, as JsonValueOfARecordKeepsItsForm shows.
       return json_forms(ItemListReport{
           .items = {{.item = "default", .device = "all", .description = "Read-only checkup", .effects = {}},
                     {.item = "thumb_opposition", .device = "zarn_hand_2", .description = "Moves the thumb",
                      .effects = {"moves_device"}}}});
     }},
    {"doctor: not supported",
     [] { return json_forms(item_report_not_supported("thumb_opposition", "zarn_hand_2", "ZG1A0001", "")); }},
    {"doctor: checks and device changes",
     [] {
       // Starts from the builder for a run that broke off and then adds what such a run may
       // already have: checks and changes left on the device.
       ItemReport r = item_report_not_completed("thumb_opposition", "zarn_hand_2", "ZH2B0002", "Safe state unknown.");
       // A node with children, to pin the nesting. Node ids are partly empty and partly set, and
       // the detail holds a null within an array, which must survive as null.
       r.checks = {CheckNode{.id = "",
                             .label = "Feedback",
                             .status = "fail",
                             .summary = "1 of 4 groups failed",
                             .fix = "Recalibrate the thumb.",
                             .children = {CheckNode{.id = "index", .label = "Index", .status = "pass", .summary = "",
                                                    .fix = {}, .children = {}, .detail = std::nullopt},
                                          CheckNode{.id = "", .label = "Middle", .status = "skip", .summary = "",
                                                    .fix = {}, .children = {}, .detail = std::nullopt}},
                             .detail = json(R"({"err_deg":[1.5,null]})")}};
       // `expected` holds a parsed JSON null, a value in its own right; it must not be mistaken
       // for a missing member.
       r.device_changes = DeviceChanges{
           .unrestored = {
               {.param = "mit_params", .targets = {2, 3}, .reason = "write failed", .expected = json("null")}}};
       return json_forms(r);
     }},

    // ---- user views ----
    {"user list",
     [] {
       // The first user leaves the optional members empty and the second sets them, including a
       // calibration with one hand done, so the golden text shows both shapes.
       return json_forms(ListView{
           .users = {{.name = "default", .is_current = false, .is_default = {}, .calibratable = {}, .calibrated = {},
                      .created_at = {}},
                     {.name = "Ada", .is_current = true, .is_default = false, .calibratable = true,
                      .calibrated = Calibrated{.left = true, .right = false}, .created_at = "2026-03-01T10:00:00Z"}}});
     }},
    {"user rename",
     [] {
       return json_forms(ActionView{.action = "renamed", .name = "Bea", .previous_name = "Ada", .current_user = "Bea"});
     }},
    {"user export",
     [] {
       // The first component is present and needs no reason. The missing one names the device, a
       // reason and the file, so each optional member appears once filled and once empty.
       return json_forms(ExportView{
           .path = "/tmp/ada.zip",
           .name = "Ada",
           .size_bytes = 1024,
           .components = {{.name = "hand_model.left", .device_sn = {}, .state = "present", .reason = {}, .detail = {}},
                          {.name = "tactile.model", .device_sn = "ZG1A0001", .state = "missing",
                           .reason = "file_missing", .detail = "contact.npz"}}});
     }},
    {"user import --preview: no version, no conflicts",
     [] {
       // Bundle version, device list, components and conflicts are empty together: this pins which
       // of them are still written when there is nothing to report.
       return json_forms(PreviewView{.source_user = "Ada", .created_at = "2026-03-01T10:00:00Z",
                                     .bundle_version = std::nullopt, .device_sns = {}, .components = {},
                                     .conflicts = {}});
     }},
    {"user import --preview: one conflict",
     [] {
       return json_forms(PreviewView{.source_user = "Ada", .created_at = "x", .bundle_version = 2,
                                     .device_sns = {"ZG1A0001"}, .components = {}, .conflicts = {"hand_model.left"}});
     }},
    {"user import",
     [] {
       // The component names neither device nor reason, so the members left out of the initialiser
       // take their defaults.
       return json_forms(ImportView{
           .name = "Ada",
           .components = {{.name = "hand_model.right", .state = "present"}},
           .backup_path = "/b/1"});
     }},

    // ---- hand-model calibration events ----
    {"calib hand-model: progress",
     [] {
       // The floats are picked for their printing. 0.1f and one third are not exact in binary:
       // widened to double, 0.1f reads 0.10000000149..., so the golden text shows whether the
       // short form is kept. NaN and infinity have no JSON number. The collect times are absent
       // while the hold times are set.
       return json_forms(calibration::ProgressEvent{
           .device = {.sn = "ZG1A0001"},
           .user = user(),
           .feedback = {.step_index = 2, .step_total = 6, .step_name = "fist", .state = "holding",
                        .progress = NAN, .hold_elapsed = 0.1f, .hold_target = 1.5f, .collect_elapsed = {},
                        .collect_target = {}, .frames_collected = 12, .variance_ok = true, .constraints_ok = false,
                        .variance = 1.0f / 3.0f, .variance_target = INFINITY,
                        .metrics = std::vector<JsonValue>{json(R"({"name":"spread","value":0.25})")},
                        .hints = {"Close the hand"}}});
     }},
    {"calib hand-model: bare progress",
     [] {
       // All but the progress stays at its default. 0.25 is exact in binary, so its text does not
       // depend on how a float is widened.
       return json_forms(calibration::ProgressEvent{.device = {.sn = "ZG1A0001"}, .user = user(),
                                                    .feedback = {.progress = 0.25f}});
     }},
    {"calib hand-model: result",
     [] {
       return json_forms(calibration::ResultEvent{.device = {.sn = "ZG1A0001"}, .user = user(),
                                                  .result = json(R"({"rmse_mm":1.25,"side":"left"})")});
     }},
    {"calib hand-model: error before the glove was known",
     [] {
       // Device and user are empty because the failure came before either was known. The error
       // body is made from the failure class by the production function, so its members are pinned
       // as well.
       return json_forms(calibration::ErrorEvent{
           .device = std::nullopt, .user = std::nullopt,
           .error = calibration::error_body(calibration::FailureClass::DefaultUser,
                                            "the default user cannot calibrate")});
     }},
    {"calib hand-model: error",
     [] {
       // Same event with device and user known, and with a different failure class.
       return json_forms(calibration::ErrorEvent{
           .device = calibration::DeviceIdentity{.sn = "ZG1A0001"}, .user = user(),
           .error = calibration::error_body(calibration::FailureClass::Timeout, "timed out after 900 s")});
     }},
    {"calib hand-model: cancelled",
     [] {
       return json_forms(
           calibration::CancelledEvent{.device = calibration::DeviceIdentity{.sn = "ZG1A0001"}, .user = user()});
     }},

    // ---- viz ----
    {"viz start-up: ZH2 on loopback",
     [] {
       // The viewer's own query carries a second URL, which is percent-encoded so that its colons
       // and slashes do not mix with the outer one. The report must print the string unchanged.
       return json_forms(VizStartupReport{
           .device = {.sn = "ZH2K0001", .handedness = "right"},
           .viewer = {.url = "http://127.0.0.1:9090?theme=dark&url=velna%2Bhttp%3A%2F%2F127.0.0.1%3A9876%2Fproxy",
                      .lan = false}});
     }},
    {"viz start-up: glove whose side stays unknown, on the LAN",
     [] {
       // "unknown" is an ordinary value of handedness here, not an absent member, and `lan` is
       // true where the case above has false.
       return json_forms(VizStartupReport{
           .device = {.sn = "ZG1J0002", .handedness = "unknown"},
           .viewer = {.url = "http://192.168.1.10:9090?theme=dark&url=velna%2Bhttp%3A%2F%2F192.168.1.10%3A9876%2Fproxy",
                      .lan = true}});
     }},
};

// ---- the golden file ----

const std::string kGoldenPath = std::string(ZARN_CLI_GOLDEN_DIR) + "/reports.txt";
// A line that starts with this begins a new section, so no report text may contain such a line:
// read_golden would cut it there.
constexpr std::string_view kMark = "=== ";

// Used for writing and for looking up, so the two cannot drift apart. The version case gives "===
// version | pretty".
std::string section(const std::string& name, const char* form) { return std::string(kMark) + name + " | " + form; }

// Every section of the golden file: its heading line, then its text up to the next heading.
std::map<std::string, std::string> read_golden() {
  // A missing file is no error at this point: the first getline fails, the map stays empty, and
  // GoldenForms then reports each section as having no golden text.
  std::ifstream in(kGoldenPath);
  std::map<std::string, std::string> out;
  std::string line, heading, text;
  // Stores the section collected so far. Before the first heading there is none, so text ahead of
  // it is dropped. If a heading occurs twice, the later text replaces the earlier.
  const auto flush = [&] {
    if (!heading.empty()) {
      // The writer puts one newline after each text, and the loop below adds one to each line. For
      // the text "a\nb" the loop gathers "a\nb\n", and removing the last character gives back what
      // was written. A text that itself ends in a newline keeps it.
      if (!text.empty()) text.pop_back();  // the newline before the next heading
      out[heading] = text;
    }
  };
  while (std::getline(in, line)) {
    if (line.starts_with(kMark)) {
      // Must come before the heading is replaced, since flush stores under the current one.
      flush();
      heading = line;
      text.clear();
    } else {
      text += line + "\n";
    }
  }
  // No heading follows the last section, so without this call it would be lost.
  flush();
  return out;
}

// Makes the printed text independent of the machine. SetUp runs again before each test of the
// fixture, so a test may switch colours on and leave them on.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    console::set_colors_for_tests(console::Stream::Stdout, false);
    console::set_colors_for_tests(console::Stream::Stderr, false);
    // The POSIX form with an explicit offset of zero; it needs no time zone database on the
    // machine.
    setenv("TZ", "UTC0", 1);
    // The C library caches the zone, so the new TZ takes effect for certain only after this call.
    tzset();
    setenv("LC_ALL", "C.UTF-8", 1);  // the note's frame in box-drawing characters
  }
};

// Makes the forms of each case, compares them with their golden sections, and counts the sections
// used, so that leftovers in the file are noticed too.
TEST_F(Records, GoldenForms) {
  std::string written;
  // Read before anything is written, so a run that rewrites the file still compares against the
  // old texts. It may fail once and pass on the next run.
  const auto golden = read_golden();
  std::size_t compared = 0;
  for (const Case& c : kCases) {
    const Forms f = c.make();
    // The pointers refer to `f`, which lives for this round of the loop; nothing is copied.
    const std::pair<const char*, const std::string*> parts[] = {
        {"pretty", &f.pretty}, {"compact", &f.compact}, {"human", &f.human}};
    for (const auto& [form, text] : parts) {
      // Skips the human form of records built by json_forms. If a text that used to exist comes
      // out empty, no lookup happens here, but its golden section goes uncounted and the check
      // after the loop fails.
      if (text->empty()) continue;
      const std::string heading = section(c.name, form);
      // Two newlines per section, after the heading and after the text; read_golden relies on
      // exactly this.
      written += heading + "\n" + *text + "\n";
      const auto it = golden.find(heading);
      // A new case lands here until its sections are added. The loop goes on, so one run lists
      // everything that is missing.
      if (it == golden.end()) {
        ADD_FAILURE() << "no golden text for " << heading;
      } else {
        EXPECT_EQ(*text, it->second) << heading;
        // Counts sections that were found, whether or not the text matched, so a changed text is
        // not reported a second time as a leftover section.
        ++compared;
      }
    }
    // The compact form is the pretty one on a line.
    EXPECT_EQ(Json::parse(f.pretty).dump(), f.compact) << c.name;
    // Line breaks inside strings are escaped in JSON, so a raw newline here would break the
    // one-record-per-line format.
    EXPECT_EQ(f.compact.find('\n'), std::string::npos) << c.name;
  }
  // Each counted section exists in the file and case names are unique, so equal numbers mean that
  // no section is left over. Removing a case without its sections makes the file's number larger.
  EXPECT_EQ(compared, golden.size()) << "the golden file holds texts of cases that are gone";
  // Unset and empty both leave the file alone; other values, "0" among them, rewrite it.
  if (const char* update = std::getenv("ZARN_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    // Replaces the whole file, so sections of removed cases disappear. The temporary stream is
    // flushed and closed at the end of the statement.
    std::ofstream(kGoldenPath) << written;
  }
}

// ---- emission ----

TEST_F(Records, EmitPrintsOneFormAndANewline) {
  // An array value makes the three modes differ clearly: inline in the human text, spread over
  // lines in pretty JSON, and on one line in compact JSON.
  const GetReport r{.path = "a/b", .value = json("[1]")};
  const std::pair<OutputMode, const char*> cases[] = {
      {OutputMode::Human, "a/b = [1]\n"},
      {OutputMode::Json, "{\n  \"path\": \"a/b\",\n  \"value\": [\n    1\n  ]\n}\n"},
      {OutputMode::Jsonl, "{\"path\":\"a/b\",\"value\":[1]}\n"},
  };
  for (const auto& [mode, expected] : cases) {
    // GoogleTest allows one stdout capture at a time, so each round reads its text back before the
    // next begins.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(emit(mode, r).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  }
  testing::internal::CaptureStdout();
  // A record that the command renders itself: the callable supplies the human text, and emit adds
  // the closing newline that the callable leaves out.
  ASSERT_TRUE(emit(OutputMode::Human, ListView{}, [] { return std::string("Local users (0):"); }).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Local users (0):\n");
}

TEST_F(Records, ARecordThatCannotBeWrittenPrintsNothing) {
  // The byte 0xff cannot occur in UTF-8, so a JSON writer has to refuse this path. Plain text
  // output has no such limit.
  const LogDirReport bad{.path = "/logs/\xff"};
  testing::internal::CaptureStdout();
  const auto r = emit(OutputMode::Jsonl, bad);
  // Read before the assertions, which ends the capture. The empty text shows that the record is
  // serialised in full before a byte is written; otherwise the start of a JSON line would appear
  // here.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 asks whether the message starts with this prefix. The rest of the
  // message is left open.
  EXPECT_EQ(r.error().message().rfind("failed to serialize the report: ", 0), 0u);
  // The human text of the same record is printed as it is.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(emit(OutputMode::Human, bad).has_value());
  // The same bad byte comes out unchanged, followed by the usual newline.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "/logs/\xff\n");
  // A value that cannot be shown as text.
  EXPECT_EQ(human_text(GetReport{.path = "p", .value = JsonValue(Json("\xff"))}), "p = <unrecognized value>");
}

TEST_F(Records, CalibrationEventsByMode) {
  // One event from the middle of a run and one that ends it; the modes treat the two differently.
  const calibration::ProgressEvent progress{.device = {.sn = "S"}, .user = user(), .feedback = {.progress = 0.5f}};
  const calibration::CancelledEvent cancelled{.device = calibration::DeviceIdentity{.sn = "S"}, .user = user()};
  // Takes either event type and returns what emit_event wrote in the given mode. Success is
  // expected even where nothing is printed: staying silent is not an error.
  const auto printed = [](auto&& event, OutputMode mode) {
    testing::internal::CaptureStdout();
    EXPECT_TRUE(calibration::emit_event(mode, event).has_value());
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(printed(progress, OutputMode::Human), "");
  EXPECT_EQ(printed(progress, OutputMode::Json), "");  // only the final event in --json
  // The expected text comes from json_text itself, so this test pins which events appear in which
  // mode. Their exact form is left to GoldenForms.
  EXPECT_EQ(printed(progress, OutputMode::Jsonl), json_text(progress, OutputMode::Jsonl).value() + "\n");
  EXPECT_EQ(printed(cancelled, OutputMode::Human), "");
  EXPECT_EQ(printed(cancelled, OutputMode::Json), json_text(cancelled, OutputMode::Json).value() + "\n");
  EXPECT_EQ(printed(cancelled, OutputMode::Jsonl), json_text(cancelled, OutputMode::Jsonl).value() + "\n");

  // The initialiser omits the number of dropped frames, and the expected line shows it as 0. The
  // integer 0 given as the duration comes out as 0.0.
  const ProgressEvent started{.event = "started", .duration_s = 0, .size_bytes = 0};
  // Three calls share one capture, and the text holds a single line. The pretty JSON and human
  // modes therefore print nothing for progress.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(emit_progress(OutputMode::Json, started).has_value());
  EXPECT_TRUE(emit_progress(OutputMode::Human, started).has_value());
  EXPECT_TRUE(emit_progress(OutputMode::Jsonl, started).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"event\":\"started\",\"duration_s\":0.0,\"size_bytes\":0,\"frames_dropped\":0}\n");
}

TEST_F(Records, JsonValueOfARecordKeepsItsForm) {
  // The empty effects list is meant to vanish from the output, so the comparison also covers a
  // member that is skipped.
  const ItemListRow row{.item = "default", .device = "all", .description = "d", .effects = {}};
  // json_value gives the record as a value to embed elsewhere; it must agree with the printed text
  // in member order and in what it leaves out.
  EXPECT_EQ(json_value(row).compact(), json_text(row, OutputMode::Jsonl).value());
  EXPECT_EQ(json_value(row).compact(), R"({"item":"default","device":"all","description":"d"})");
}

// ---- styled human text ----

TEST_F(Records, ChangelogStyles) {
  // Colours go on after SetUp has turned them off; the next test of the fixture starts plain
  // again.
  console::set_colors_for_tests(console::Stream::Stdout, true);
  // The dimmed backtick occurs on both sides of a code span, so it is named once to keep the
  // expected text readable.
  const std::string dim_tick = "\x1b[2m`\x1b[0m";
  // Traced through the input: the heading keeps its mark and is styled as a whole, the indent of
  // the list item stays, and the carriage return is dropped. BREAKING gets a colour as well as
  // bold, while " x " gets bold alone. The unclosed backtick stays plain. The blank line in the
  // middle is kept and those at the end are removed.
  EXPECT_EQ(render_changelog("## Changes\n  - `flag` and **BREAKING**\r\n\n** x ** and ` lone\n\n\n"),
            "\x1b[38;5;10m\x1b[1m## Changes\x1b[0m\n"
            "  \x1b[2m-\x1b[0m " + dim_tick + "\x1b[38;5;14m\x1b[1mflag\x1b[0m" + dim_tick +
            " and \x1b[2m**\x1b[0m\x1b[38;5;11m\x1b[1mBREAKING\x1b[0m\x1b[2m**\x1b[0m\n"
            "\n"
            "\x1b[2m**\x1b[0m\x1b[1m x \x1b[0m\x1b[2m**\x1b[0m and ` lone");
  // A heading mark without text, and a lone pair of asterisks.
  EXPECT_EQ(render_changelog("#  \n###\n**"), "#\n###\n**");
  // Space and tab after the mark shrink to a single space.
  EXPECT_EQ(render_changelog("# \tTitle"), "\x1b[38;5;10m\x1b[1m# Title\x1b[0m");
}

// Release notes and the release page come from outside: their control characters are shown, not sent.
TEST_F(Records, ReleaseTextCannotDriveTheTerminal) {
  console::set_colors_for_tests(console::Stream::Stdout, true);
  // An escape byte becomes the four visible characters \x1b, while a tab passes. The bytes c2 9b
  // are U+009B, a control character outside ASCII, and are shown as \x9b; c2 a0 is the no-break
  // space, just past that range, and stays. The input literal is split because "1" after \x9b
  // would be read as another hex digit.
  EXPECT_EQ(render_changelog("a\x1b[2J\tb\x07 \xc2\x9b" "1m \x7f\xc2\xa0"), "a\\x1b[2J\tb\\x07 \\x9b" "1m \\x7f\xc2\xa0");
  // Real escape bytes and shown ones in the same line: the renderer's own styles around the dash
  // and the code span are sent, the one from the input is spelled out. Escaping must therefore
  // touch the text and not the finished output.
  EXPECT_EQ(render_changelog("- \x1b[31m`x`"), "\x1b[2m-\x1b[0m \\x1b[31m\x1b[2m`\x1b[0m\x1b[38;5;14m\x1b[1mx\x1b[0m\x1b[2m`\x1b[0m");
  // With colours off the program adds no escape bytes itself, so one found in the text below could
  // only have come from the URL.
  console::set_colors_for_tests(console::Stream::Stdout, false);
  const UpdateReport r{.current = "1.0.0", .latest = "1.1.0", .update_available = true, .url = "https://x/\x1b]0;t\x07"};
  EXPECT_NE(human_text(r).find("(https://x/\\x1b]0;t\\x07)"), std::string::npos) << human_text(r);
  EXPECT_EQ(human_text(r).find('\x1b'), std::string::npos);
}

TEST_F(Records, StatusWordsTakeTheirStyles) {
  console::set_colors_for_tests(console::Stream::Stdout, true);
  // One skipped and one failed row and no successful one, which leaves a zero count in the
  // summary.
  const std::string upgraded = human_text(UpgradeReport{
      .devices = {upgrade::skipped_upgrade_row("A", std::nullopt, "r"),
                  upgrade::failed_upgrade_row("B", std::nullopt, Error("e"))}});
  // Compares the first line alone. The zero count stays unstyled, while skipped and failed each
  // take their own colour; the total of 2 counts both rows.
  EXPECT_EQ(upgraded.substr(0, upgraded.find('\n')),
            "0 upgraded, \x1b[38;5;11m\x1b[1m1 skipped\x1b[0m, \x1b[38;5;9m\x1b[1m1 failed\x1b[0m (2 device(s))");
  // The style covers the value and not the path or the equals sign.
  EXPECT_EQ(human_text(GetReport{.path = "p", .value = json("1")}), "p = \x1b[38;5;14m1\x1b[0m");
}

// ---- builders ----

TEST(RecordBuilders, CalibrationReportFromTheSdkResult) {
  // The input differs from the record on purpose: members in another order, pose names unsorted,
  // an integer for the loss, a null, and a member the record does not know. The output takes the
  // record's order, sorts the poses to a, b, writes the loss as 1.0 and ignores the unknown
  // member.
  const auto ok = calibration_report_from("ZG1A0001", json(R"({
      "verified_alive_taxels": null, "poses_collected": 3, "frames_per_pose": {"b": 2, "a": 1},
      "epochs": 60, "best_val_loss": 1, "alive_taxels": 118, "dead_pct": 1.5, "installed": true,
      "model_dir": "/m", "unknown_member": [1]})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(json_text(*ok, OutputMode::Jsonl).value(),
            R"({"success":true,"sn":"ZG1A0001","poses_collected":3,"frames_per_pose":{"a":1,"b":2},"epochs":60,)"
            R"("best_val_loss":1.0,"alive_taxels":118,"dead_pct":1.5,"installed":true,"model_dir":"/m",)"
            R"("verified_alive_taxels":null})");

  // Each text breaks one rule, and the message names the member at fault: missing, a fraction
  // where a count belongs, a negative count, a count of 4294967296, which is one more than 32
  // unsigned bits can hold, and an array in place of an object.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"frames_per_pose":{},"epochs":1,"best_val_loss":0,"alive_taxels":0,"dead_pct":0,"installed":false})",
       "tactile calibration result has no \"poses_collected\""},
      {R"({"poses_collected":1,"frames_per_pose":{},"epochs":1.5,"best_val_loss":0,"alive_taxels":0,"dead_pct":0,)"
       R"("installed":false})",
       "tactile calibration result has an invalid \"epochs\""},
      {R"({"poses_collected":-1,"frames_per_pose":{},"epochs":1,"best_val_loss":0,"alive_taxels":0,"dead_pct":0,)"
       R"("installed":false})",
       "tactile calibration result has an invalid \"poses_collected\""},
      {R"({"poses_collected":1,"frames_per_pose":{"a":4294967296},"epochs":1,"best_val_loss":0,"alive_taxels":0,)"
       R"("dead_pct":0,"installed":false})",
       "tactile calibration result has an invalid \"frames_per_pose\""},
      {"[]", "tactile calibration result is not a JSON object"},
  };
  for (const auto& [text, message] : refused) {
    // The texts are valid JSON, so json() accepts them and the refusal comes from the builder.
    const auto r = calibration_report_from("S", json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(RecordBuilders, UpgradeRowsAndFirmwareTexts) {
  const UpgradeRow failed = upgrade::failed_upgrade_row(
      "(auto)", std::nullopt, Error::caused_by("flash failed", Error("device rebooted")).context("upgrade"));
  // The chain reads from the outside in: the context, the message it was added to, then the cause,
  // joined by colons.
  EXPECT_EQ(failed.error, "upgrade: flash failed: device rebooted");
  // Absent members are written as null here and not left out. The raw strings use the delimiter j
  // because the serial number "(auto)" contains a parenthesis followed by a quote, which would end
  // a plain raw string.
  EXPECT_EQ(json_text(UpgradeReport{.devices = {failed}}, OutputMode::Jsonl).value(),
            R"j({"devices":[{"sn":"(auto)","status":"failed","firmware_before":null,"firmware_expected":null,)j"
            R"j("firmware_after":null,"duration_s":null,"note":null,)j"
            R"j("error":"upgrade: flash failed: device rebooted"}]})j");

  const FirmwareInfo catalog = firmware("2.1.0", 1, "2026-03-01T08:00:00Z", "{}");
  // Takes a copy of the catalog manifest, so the version changed on the next line differs from the
  // catalog's 2.1.0 and the expectation shows which of the two is read.
  upgrade::FirmwareSource package{.bin_path = "fw.bin", .manifest = catalog.manifest, .temp_image = std::nullopt};
  package.manifest->version = "2.2.0";
  EXPECT_EQ(upgrade::firmware_target_version(package), "2.2.0");
  // Without a manifest there is no version to report, and the file name is not used as a
  // substitute.
  EXPECT_EQ(upgrade::firmware_target_version({.bin_path = "fw.bin", .manifest = std::nullopt, .temp_image = {}}),
            std::nullopt);
  // A timestamp is cut to its day. Text of another shape, as in the next check, is shown
  // unchanged.
  EXPECT_EQ(release_date_text(catalog), "2026-03-01");
  EXPECT_EQ(release_date_text(firmware("1", 1, "March 2026", "{}")), "March 2026");
}

// GoogleTest runs suites whose names end in DeathTest before the others, which is why this one
// does not share the RecordBuilders suite.
TEST(RecordBuildersDeathTest, ASlotTakenTwiceStopsTheProgram) {
  auto pending = upgrade::pending_device_slot(std::string("ZH2B0002"));
  // The first take hands out the serial number and leaves the slot empty; the value can be had
  // once.
  EXPECT_EQ(upgrade::take_pending_device(pending), "ZH2B0002");
  // The statement runs in a child process, so this program goes on. The text is matched as a
  // pattern against what the child writes to stderr.
  EXPECT_DEATH(upgrade::take_pending_device(pending), "pending device already taken");
  auto gathered = upgrade::gathered_device_slot(1);
  EXPECT_EQ(upgrade::take_gathered_device(gathered), 1);
  EXPECT_DEATH(upgrade::take_gathered_device(gathered), "gathered device already taken");
}

TEST(RecordBuilders, DoctorReportsOfRunsThatEndedEarly) {
  // Despite its name the variable holds the report for a device that does not support the item.
  // The empty last argument makes the builder use its own sentence.
  const ItemReport supported = item_report_not_supported("thumb_opposition", "zarn_hand_2", "ZG1A0001", "");
  // The item's identifier appears as words: thumb_opposition becomes "thumb opposition".
  EXPECT_EQ(supported.summary.message, "This device does not support the thumb opposition check.");
  const ItemReport completed = item_report_not_completed("thumb_opposition", "zarn_hand_2", "S", "Side unknown.");
  // A run that broke off counts as neither passed nor failed. The reason given by the caller
  // becomes the message, and the next step is a fixed text.
  EXPECT_EQ(to_string(completed.verdict), "indeterminate");
  EXPECT_EQ(completed.summary.label, "Not completed");
  EXPECT_EQ(completed.summary.message, "Side unknown.");
  EXPECT_EQ(completed.summary.next_action,
            "Check the device state and retry. Contact Zarn support if the issue continues.");
}

TEST(RecordBuilders, DumpReportHasFailures) {
  // The base row: status ok, a flash log and no partial failures. The variants below change one
  // thing each, so a wrong answer points at one rule.
  const DumpDevice clean{.sn = "a", .status = "ok", .flash_path = "f.jsonl"};
  DumpDevice no_flash = clean;
  // A device that is ok but has no flash log counts as a failure.
  no_flash.flash_path.reset();
  DumpDevice partial = clean;
  // Status ok is not enough either: partial failures make the report count as failed.
  partial.failures = 2;
  const DumpDevice failed{.sn = "b", .status = "failed"};
  // Has no flash log, like the row above, yet is expected not to count: the flash log rule does
  // not apply to skipped devices.
  const DumpDevice skipped{.sn = "c", .status = "skipped"};
  // Ten good rows come first, so the search must reach the last row and cannot stop at the first
  // good one.
  std::vector<DumpDevice> ten_then_failed(10, clean);
  ten_then_failed.push_back(failed);
  // An empty report has no failures.
  const std::vector<std::pair<std::vector<DumpDevice>, bool>> cases = {
      {{clean}, false}, {{no_flash}, true}, {{partial}, true}, {ten_then_failed, true}, {{}, false}, {{skipped}, false},
  };
  // The index is printed on failure because the rows have no names; it counts from zero in the
  // order of the table.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(dump_report_has_failures(cases[i].first), cases[i].second) << i;
}

}  // namespace
}  // namespace records_test
}  // namespace zarn::cli::report
