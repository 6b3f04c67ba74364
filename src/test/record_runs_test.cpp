// Recording run directories under a test HOME: the manifest through its steps (goldens), the classification of
// a recorder's finish, the strict readers, run ids, the repair of a run whose process died, and `zarn record
// list` run as a process over fixture trees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "commands/record/history.hpp"
#include "commands/record/manifest.hpp"
#include "commands/record/run_dir.hpp"
#include "format/format.hpp"
#include "outside_reader.hpp"
#include "zarn/recording/mcap/writer.hpp"

namespace zarn::cli::record {
namespace record_runs_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Reads a file byte for byte. One that cannot be opened gives an empty string and no error, so a
// missing file shows up as a failed comparison in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Creates the missing parent directories first, so a test can write straight into a run directory
// that does not exist yet. An existing file is overwritten.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Replaces all occurrences of each key. The keys are applied in the map's sorted order, and a
// later key also sees text that an earlier one inserted.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values) {
    // The search resumes behind the inserted value: after a value of 8 characters is put in at
    // position 10, it goes on at 18. A value that contains its own key therefore does not loop for
    // ever.
    for (std::size_t at = 0; (at = text.find(k, at)) != std::string::npos; at += v.size()) text.replace(at, k.size(), v);
  }
  return text;
}

// HOME pointed at a fresh directory while it lives.
class TestHome {
 public:
  TestHome() {
    // mkdtemp writes the generated name over the X characters, so it needs a modifiable string.
    // The returned pointer refers to that local string and is copied into dir_ at once.
    std::string pattern = (fs::temp_directory_path() / "zarn-record-home-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  // Restores the former HOME and deletes the tree. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~TestHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  // Only computes the path. The directory does not exist until a run or a fixture creates it,
  // which the empty listing test relies on.
  fs::path root() const { return dir_ / ".zarn" / "recordings"; }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

std::vector<ManifestDevice> devices() { return {{"ZG1J0001", "glove", "2.6.9", std::nullopt}}; }
// The id 0x8004 is 32772 in decimal, the form in which TheStrictReader finds it in the JSON text.
std::vector<ManifestChannel> channels() { return {{"/tf", "tf", "subscribe", "global", 0x8004, true}}; }

// Only the frame count varies between callers; size and duration are fixed so that the golden file
// can contain them.
recording::RecordingSummary summary(std::uint64_t frames) {
  recording::RecordingSummary s;
  s.messages_written = frames;
  s.size_bytes = 4096;
  s.duration_s = 12.5;
  return s;
}

// Takes one run through creation, start and finish, reading the manifest from disk after each
// step.
TEST(RecordRun, TheManifestThroughItsSteps) {
  TestHome home;
  auto run = create_recording_run("teleop", devices(), channels(), std::nullopt);
  ASSERT_TRUE(run) << run.error().message();
  // The golden files hold placeholders for values that differ from run to run. They are filled
  // from this run's manifest, so all other bytes have to match exactly; extra carries placeholders
  // that only some steps have.
  const auto golden = [&](const char* name, std::map<std::string, std::string> extra = {}) {
    extra["{RUN_ID}"] = run->manifest.run_id;
    extra["{STARTED_AT}"] = run->manifest.started_at;
    extra["{VERSION}"] = run->manifest.cli_version;
    return replaced(slurp(fs::path(ZARN_CLI_GOLDEN_DIR) / name), extra);
  };
  EXPECT_EQ(run->dir().filename(), run->manifest.run_id);
  EXPECT_EQ(slurp(run->manifest_path()), golden("record_manifest_created.json"));
  EXPECT_TRUE(format::parse_rfc3339(run->manifest.started_at));
  // The lock file has to be there from creation on, since the listing and the recovery tell a live
  // run from a dead one by whether it is locked.
  EXPECT_TRUE(fs::exists(run->dir() / "active.lock"));
  ASSERT_TRUE(mark_recording_started(*run));
  EXPECT_EQ(read_recording_manifest(slurp(run->manifest_path()))->status, RecordingStatus::Recording);

  // A finish with lost frames (the user name as a later creation would hold it).
  run->manifest.user_name = "ada";
  auto s = summary(97);
  // Of 100 frames 97 were written. The 3 missing are 2 for a full queue and 1 for a sequence gap,
  // and the golden file's failure line names exactly these. The totals in dropped repeat the same
  // counts because there is only one channel.
  s.frames = {{"/tf", 1, 100, 97, {2, 0, 0, 1}}};
  s.dropped = {2, 0, 0, 1};
  std::vector<std::string> failures;
  // Classification comes first: it fills failures and decides the status and reason that
  // finish_recording_run then writes.
  const auto outcome = classify_recording_outcome(recording::StopResult(recording::StoppedRecording{s, std::nullopt}),
                                                  StopReason::User, false, failures);
  ASSERT_TRUE(finish_recording_run(*run, outcome.status, outcome.stop_reason, artifact_state(outcome), outcome.summary,
                                   failures));
  // The finish sets ended_at, so it can be read for the placeholder only after that call.
  EXPECT_EQ(slurp(run->manifest_path()), golden("record_manifest_finished.json", {{"{ENDED_AT}", *run->manifest.ended_at}}));
  // The two entries are the manifest and the lock file, as this test makes no capture. A temporary
  // file left from rewriting the manifest would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(run->dir()), fs::directory_iterator()), 2) << "no temporary left";
}

// A forced exit brings no summary, so the size has to be found another way and the frame count
// remains unknown.
TEST(RecordRun, AForcedExitKeepsTheFileSize) {
  TestHome home;
  auto run = create_recording_run("teleop", devices(), channels(), "ada");
  ASSERT_TRUE(run);
  // The user name given at creation is in the file at once, not just after the finish.
  EXPECT_EQ(read_recording_manifest(slurp(run->manifest_path()))->user_name, "ada");
  // Filler of a known length takes the place of a capture. As no summary exists, the 1234 expected
  // below can only come from the size of this file.
  put(recording_file_path(*run), std::string(1234, 'x'));
  std::vector<std::string> failures;
  const auto o = classify_recording_outcome(ForcedExit{}, StopReason::User, false, failures);
  ASSERT_TRUE(finish_recording_run(*run, o.status, o.stop_reason, artifact_state(o), o.summary, failures));
  const auto m = read_recording_manifest(slurp(run->manifest_path()));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->status, RecordingStatus::Partial);
  // Forced replaces the User reason passed to the classification.
  EXPECT_EQ(m->stop_reason, StopReason::Forced);
  EXPECT_FALSE(m->recording.complete);
  EXPECT_EQ(m->recording.size_bytes, 1234u);
  // The count is absent and not 0, so an unknown number of frames cannot be mistaken for an empty
  // recording.
  EXPECT_FALSE(m->recording.total_frames);
  EXPECT_EQ(m->failures, std::vector<std::string>{"forced exit before the MCAP was finalized"});
}

// Runs each kind of finish through the classification and checks the status, reason, finalized
// flag, presence of a summary and failure texts it yields.
TEST(RecordRun, ClassificationOfTheFinish) {
  using recording::RecordingError;
  using recording::RecordingErrorKind;
  using recording::StopResult;
  using recording::StoppedRecording;
  // This summary has frames and a storage error together: the file is finalized, yet the recording
  // counts as partial.
  auto storage = summary(10);
  storage.storage_error = "disk full: no space left on device while writing x";
  // Used by two rows, once as the whole result and once beside a summary, to show that the summary
  // is kept when there is one.
  const auto channel_error = RecordingError::of(RecordingErrorKind::ChannelRecorder, "channel 1 exceeded");
  struct Case {
    const char* name;
    FinishResult result;
    bool partial;
    RecordingStatus status;
    StopReason reason;
    bool finalized;
    bool has_summary;
    std::vector<std::string> failures;
  };
  // Only a finish error gives Failed; it and a forced exit are the rows where the file is not
  // finalized. A channel failure still counts as finalized, even without a summary. Zero frames
  // turn an otherwise normal stop into a partial one with a text of its own, while a partial
  // result asked for by the caller adds no failure text.
  const Case cases[] = {
      {"forced", ForcedExit{}, false, RecordingStatus::Partial, StopReason::Forced, false, false,
       {"forced exit before the MCAP was finalized"}},
      {"channel error", StopResult(std::unexpected(channel_error)), false, RecordingStatus::Partial,
       StopReason::ChannelFailed, true, false, {"a channel task failed while recording: channel 1 exceeded"}},
      {"channel failure with its summary", StopResult(StoppedRecording{summary(5), channel_error}), false,
       RecordingStatus::Partial, StopReason::ChannelFailed, true, true,
       {"a channel task failed while recording: channel 1 exceeded"}},
      {"finish error", StopResult(std::unexpected(RecordingError::of(RecordingErrorKind::McapFinish, "boom"))), false,
       RecordingStatus::Failed, StopReason::FinalizeFailed, false, false,
       {"failed to finalize recording: MCAP finish error: boom"}},
      {"zero frames", StopResult(StoppedRecording{summary(0), std::nullopt}), false, RecordingStatus::Partial,
       StopReason::User, true, true, {"no frames were recorded"}},
      {"frames", StopResult(StoppedRecording{summary(3), std::nullopt}), false, RecordingStatus::Completed,
       StopReason::TeleopEnded, true, true, {}},
      {"frames, partial asked", StopResult(StoppedRecording{summary(3), std::nullopt}), true, RecordingStatus::Partial,
       StopReason::User, true, true, {}},
      {"storage error", StopResult(StoppedRecording{storage, std::nullopt}), false, RecordingStatus::Partial,
       StopReason::User, true, true,
       {"recording stopped early: disk full: no space left on device while writing x; the capture holds the frames "
        "written before it"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> failures;
    // TeleopEnded is handed in where it is expected, and User for the other rows. Forced,
    // ChannelFailed and FinalizeFailed are thus never passed in and have to come from the
    // classification itself.
    const StopReason given = c.reason == StopReason::TeleopEnded ? StopReason::TeleopEnded : StopReason::User;
    const auto o = classify_recording_outcome(c.result, given, c.partial, failures);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.stop_reason, c.reason) << c.name;
    EXPECT_EQ(o.finalized, c.finalized) << c.name;
    EXPECT_EQ(o.summary.has_value(), c.has_summary) << c.name;
    EXPECT_EQ(failures, c.failures) << c.name;
  }
}

// Makes a valid finished manifest with fixed values from the golden file, then swaps the first
// occurrence of one piece. With an empty first argument the text is returned whole.
std::string manifest_with(std::string_view replace, std::string_view by) {
  std::string text = slurp(fs::path(ZARN_CLI_GOLDEN_DIR) / "record_manifest_finished.json");
  text = replaced(text, {{"{RUN_ID}", "rec_x"}, {"{STARTED_AT}", "2026-03-01T10:00:00+01:00"},
                         {"{ENDED_AT}", "2026-03-01T10:05:00+01:00"}, {"{VERSION}", "2026.10.26"}});
  if (!replace.empty()) {
    const auto at = text.find(replace);
    // Fails when the piece is not in the golden file. Without this check a case would quietly test
    // an unaltered manifest.
    EXPECT_NE(at, std::string::npos) << replace;
    if (at != std::string::npos) text.replace(at, replace.size(), by);
  }
  return text;
}

// Settles what the reader refuses and what it tolerates: bad enum texts, a missing failures list
// and repeated keys are errors, while unknown keys and some missing fields are accepted.
TEST(RecordRun, TheStrictReader) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // The checks after the loop pick rows by index: 3 is the older stop reason, 5 lacks complete and
  // 7 lacks schema_id. A row inserted before one of these shifts its index.
  const Case cases[] = {
      {"as written", manifest_with("", ""), ""},
      {"bad status", manifest_with(R"("status": "partial")", R"("status": "paused")"), "invalid value for field `status`"},
      {"bad stop reason", manifest_with(R"("stop_reason": "user")", R"("stop_reason": "bored")"),
       "invalid value for field `stop_reason`"},
      {"older stop reason", manifest_with(R"("stop_reason": "user")", R"("stop_reason": "teleop_disconnected")"), ""},
      {"no failures", manifest_with(R"~(,
  "failures": [
    "3 frames were lost while recording (/tf: 2 queue_full, /tf: 1 sequence_gap)"
  ])~", ""), "missing field `failures`"},
      {"no complete", manifest_with(R"("complete": true,)", ""), ""},
      {"no redacted", manifest_with(R"("redacted": false,)", ""), ""},
      {"no schema_id", manifest_with(R"("schema_id": 32772,)", ""), ""},
      {"no required", manifest_with(R"(,
      "required": true)", ""), ""},
      {"repeated key", manifest_with(R"("preset": "teleop",)", R"("preset": "teleop", "preset": "x",)"),
       "duplicate field `preset`"},
      {"unknown key", manifest_with(R"("preset": "teleop",)", R"("preset": "teleop", "later": 1,)"), ""},
  };
  for (const auto& c : cases) {
    const auto m = read_recording_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error());
    } else {
      ASSERT_FALSE(m) << c.name;
      // Looks for the expected text inside the message, so the reader may add details around it.
      EXPECT_NE(m.error().find(c.error), std::string::npos) << c.name << ": " << m.error();
    }
  }
  const auto defaulted = read_recording_manifest(cases[5].text + "");
  ASSERT_TRUE(defaulted);
  // A missing complete reads as false although the golden file says true, so a capture is not
  // taken for complete unless the manifest says so.
  EXPECT_FALSE(defaulted->recording.complete);
  const auto no_ids = read_recording_manifest(cases[7].text);
  ASSERT_TRUE(no_ids);
  // A missing schema_id reads as 0 and does not make the manifest unreadable.
  EXPECT_EQ(no_ids->channels[0].schema_id, 0);
  // The older text "teleop_disconnected" is still accepted and gives the same value as
  // TeleopEnded.
  EXPECT_EQ(read_recording_manifest(cases[3].text)->stop_reason, StopReason::TeleopEnded);
}

// Calibration runs have their own reader. It keeps the status as free text, so "whatever" is
// accepted here, while the recording reader refuses a status it does not know.
TEST(RecordRun, CalibrationManifests) {
  const std::string base =
      R"({"schema_version":1,"calibration_type":"emf","run_id":"cal_1","source":"cli","status":"whatever",)"
      R"("started_at":"2026-03-01T10:00:00+01:00","ended_at":"2026-03-01T10:01:00+01:00",)"
      R"("privacy":{"redacted":true,"data_class":"raw"},"full_recording":{"file":"full.mcap"},)"
      R"("steps":[{"file":"s1.mcap","complete":true},{"file":"s2.mcap"}],"device":{"sn":"x"}})";
  // Cuts one exact piece out of the base text. The piece must occur in it: if find returned npos,
  // erase would throw.
  const auto without = [&](std::string_view part) {
    std::string t = base;
    t.erase(t.find(part), part.size());
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // steps and ended_at may be absent; calibration_type and full_recording may not. For the
  // repeated key, substr(1) drops the opening brace of the base so that a second run_id can be put
  // in front. Rows 1 and 2 are used again by index below.
  const Case cases[] = {
      {"whole", base, ""},
      {"no steps", without(R"(,"steps":[{"file":"s1.mcap","complete":true},{"file":"s2.mcap"}])"), ""},
      {"no ended_at", without(R"("ended_at":"2026-03-01T10:01:00+01:00",)"), ""},
      {"no calibration_type", without(R"("calibration_type":"emf",)"), "missing field `calibration_type`"},
      {"no full_recording", without(R"("full_recording":{"file":"full.mcap"},)"), "missing field `full_recording`"},
      {"repeated key", R"({"run_id":"a",)" + base.substr(1), "duplicate field `run_id`"},
  };
  for (const auto& c : cases) {
    const auto m = read_run_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error());
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_NE(m.error().find(c.error), std::string::npos) << c.name << ": " << m.error();
    }
  }
  const auto m = read_run_manifest(base);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, "whatever");
  ASSERT_EQ(m->steps.size(), 2u);
  EXPECT_TRUE(m->steps[0].complete);
  EXPECT_FALSE(m->steps[1].complete) << "a step without complete";
  // An absent steps list reads as an empty one, and an absent ended_at below stays absent; neither
  // is an error.
  EXPECT_TRUE(read_run_manifest(cases[1].text)->steps.empty());
  EXPECT_FALSE(read_run_manifest(cases[2].text)->ended_at);
}

// Reads two golden manifests from the calibration directory, one of a run just begun and one of a
// finished run. A change in their format that this reader cannot follow fails here.
TEST(RecordRun, TheSdksCalibrationManifestGoldensRead) {
  const fs::path dir = ZARN_CALIBRATION_MANIFEST_GOLDEN_DIR;
  const auto fresh = read_run_manifest(slurp(dir / "manifest_fresh.json"));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->status, "recording");
  // A run just begun has neither an end time nor steps, so the reader must accept both as missing
  // or empty.
  EXPECT_FALSE(fresh->ended_at);
  EXPECT_TRUE(fresh->steps.empty());
  EXPECT_EQ(fresh->privacy.data_class, "raw_motion_data");

  const auto finished = read_run_manifest(slurp(dir / "manifest_finished.json"));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->status, "partial");
  // The end time is kept as the text in the file, without conversion to local time.
  EXPECT_EQ(finished->ended_at, "2026-12-14T20:09:52.480Z");
  EXPECT_EQ(finished->full_recording.file, "full.mcap");
  ASSERT_EQ(finished->steps.size(), 2u);
  EXPECT_EQ(finished->steps[0].file, "steps/000-thumb_to_index_dip.mcap");
  // Completeness is kept per step: the first is incomplete and the second complete within the same
  // partial run.
  EXPECT_FALSE(finished->steps[0].complete);
  EXPECT_TRUE(finished->steps[1].complete);
}

TEST(RecordRun, RunIdsAndTexts) {
  const auto at = *format::parse_rfc3339("2026-03-14T09:30:05Z");
  // Run ids carry local time, so the expected stamp is made with the same local formatting. A
  // fixed text would match in one time zone only.
  const std::string stamp = format::local_time_text(at, "%Y%m%d_%H%M%S");
  // The last number is padded to two digits but not cut: 0 gives "00" and 100 stays "100".
  EXPECT_EQ(make_run_id(at, 41872, 0), "rec_" + stamp + "_41872_00");
  EXPECT_EQ(make_run_id(at, 41872, 100), "rec_" + stamp + "_41872_100");
  // Two calls in a row differ in the trailing counter by exactly one, which keeps ids apart even
  // when both fall within the same second.
  const std::string a = next_run_id(), b = next_run_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(std::stoul(b.substr(b.rfind('_') + 1)), std::stoul(a.substr(a.rfind('_') + 1)) + 1);

  // Seconds are rounded before they are split: 59.5 becomes 60 and so "1m 00s", while 3599.4
  // becomes 3599 and stays under the hour. The hour part appears from 3600 on.
  const std::pair<double, const char*> durations[] = {{59.5, "1m 00s"}, {3599.4, "59m 59s"}, {3600, "1h 00m 00s"}};
  for (const auto& [s, text] : durations) EXPECT_EQ(format::duration_text(s), text) << s;
  // The units step at 1024: 1023 is still shown in bytes, and 1536 / 1024 gives 1.5 KiB.
  const std::pair<std::uint64_t, const char*> sizes[] = {{1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(format::size_text(n), text) << n;

  // 1500 microseconds after a whole second are written as ".001500". Parsing the text must give
  // back the same instant whatever the local offset is.
  const auto local = format::rfc3339_local(at + 1500us);
  EXPECT_EQ(format::parse_rfc3339(local), at + 1500us) << local;
  EXPECT_NE(local.find(".001500"), std::string::npos) << local;
  const auto offset = format::parse_rfc3339_timestamp("2026-03-14T09:30:05.250+05:30");
  ASSERT_TRUE(offset);
  // +05:30 is 5 * 60 + 30 = 330 minutes.
  EXPECT_EQ(offset->offset, 330min);
  EXPECT_EQ(format::offset_time_text(*offset, "%Y-%m-%d %H:%M"), "2026-03-14 09:30") << "the written offset's wall time";
}

// ---- `zarn record list` as a process ----

struct Listing {
  // Stays -1 if the process could not be started, which matches none of the exit codes the tests
  // expect.
  int code = -1;
  std::string out;
};

// Runs the built program through the shell with HOME set to the test's directory, and returns its
// standard output and exit code. The arguments go before the subcommand, and error output is
// discarded so that it cannot mix with the JSON.
Listing list(const TestHome& home, const std::string& args = "") {
  const std::string cmd = "HOME='" + home.dir().string() +
                          "' ZARN_CLI_TEST_DISABLE_DEVICE_IO=1 ZARN_NO_UPDATE_CHECK=1 ZARN_TELEMETRY_DISABLE=1 " +
                          std::string(ZARN_BINARY) + " " + args + " record list 2>/dev/null";
  Listing r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads to the end of the output before pclose waits for the process, so a long listing cannot
  // block on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.code = WEXITSTATUS(::pclose(p));
  return r;
}

// Writes a manifest derived from the finished golden file with another status, start text and
// version. The run id is taken from the directory's name, so the two agree as they do in a real
// run.
void put_manifest(const fs::path& dir, std::string_view status, std::string_view started, std::uint32_t version = 1) {
  std::string text = manifest_with(R"("status": "partial")", "\"status\": \"" + std::string(status) + "\"");
  // The quotes are part of the search text, so only the whole value "rec_x" is replaced.
  text = replaced(text, {{"\"rec_x\"", "\"" + dir.filename().string() + "\""},
                         {"2026-03-01T10:00:00+01:00", std::string(started)},
                         {"\"schema_version\": 1", "\"schema_version\": " + std::to_string(version)}});
  put(dir / "manifest.json", text);
}

// Maps each path below the root to its contents, with a marker for directories. Comparing two such
// maps reveals files that were added, removed or altered.
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[e.path().string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
  }
  return out;
}

// Builds a tree with ordinary, damaged, abandoned and live runs, then checks their order, the
// statuses shown and the exit code, and that listing does not modify the tree.
TEST(RecordList, FixtureTrees) {
  TestHome home;
  {
    // Without a recordings directory the listing is empty and succeeds; this is not an error.
    const auto none = list(home);
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "No recordings found.\n");
    const auto json_none = list(home, "--json");
    EXPECT_EQ(json::parse(json_none.out), (json{{"recordings", json::array()}, {"failures", json::array()}}));
  }
  const fs::path root = home.root();
  put_manifest(root / "rec_done", "completed", "2026-03-01T10:00:00+01:00");
  // 10:00 at +01:00 is 09:00 UTC, the start of rec_tie_b as well. With the newest first, the tie
  // goes to the greater text, and "T10" sorts above "T09", so rec_tie_a is expected ahead.
  put_manifest(root / "rec_tie_a", "failed", "2026-03-02T10:00:00+01:00");
  put_manifest(root / "rec_tie_b", "partial", "2026-03-02T09:00:00Z");  // the same instant: the text decides
  // A start that cannot be parsed does not hide the run; it is expected at the end of the list.
  put_manifest(root / "rec_odd", "completed", "not a time");
  // Another schema version is reported among the failures and gets no row.
  put_manifest(root / "rec_v2", "completed", "2026-03-01T10:00:00+01:00", 2);
  // Says it is recording, but nobody holds its lock file, so it must be shown as interrupted.
  put_manifest(root / "rec_dead", "recording", "2026-03-03T10:00:00+01:00");
  put(root / "rec_dead" / "active.lock", "");
  // Has no lock file at all and is treated like one whose lock is free.
  put_manifest(root / "rec_nolock", "preparing", "2026-03-04T10:00:00+01:00");
  // A directory without a manifest counts as a failure, while the plain file beside it is ignored.
  fs::create_directories(root / "rec_empty");
  put(root / "stray.txt", "not a run");
  put_manifest(root / "rec_live", "recording", "2026-03-05T10:00:00+01:00");
  put(root / "rec_live" / "active.lock", "");

  // A child holds the live run's lock, as a recording process would.
  int ready[2];
  // The child uses this pipe to tell the parent that it holds the lock.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The lock belongs to the child's own open file, so it lasts until that process ends.
    const int fd = ::open((root / "rec_live" / "active.lock").c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    // Sleeps with the lock held until the parent kills it; the kernel then releases the lock.
    for (;;) ::pause();
  }
  char c;
  // Blocks until the child has the lock. Without this wait the listing could run first and show
  // the live run as interrupted.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // Taken once the fixtures are in place, for comparison after the listings have run.
  const auto before = tree_bytes(root);

  const auto r = list(home, "--json");
  // The two unreadable entries make the exit code 1, yet the seven readable runs are still listed.
  EXPECT_EQ(r.code, 1) << r.out;
  const json report = json::parse(r.out);
  std::vector<std::string> ids, statuses;
  for (const auto& row : report.at("recordings")) {
    ids.push_back(row.at("run_id"));
    statuses.push_back(row.at("status"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"rec_live", "rec_nolock", "rec_dead", "rec_tie_a", "rec_tie_b", "rec_done",
                                           "rec_odd"}));
  // Lines up with the ids above. The locked run keeps its stored status, the two unlocked
  // unfinished ones become "interrupted", and finished runs are shown as stored.
  EXPECT_EQ(statuses, (std::vector<std::string>{"recording", "interrupted", "interrupted", "failed", "partial",
                                                "completed", "completed"}));
  // Sorted because the order in which a directory is read is not specified.
  std::vector<std::string> failures = report.at("failures");
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"failed to read recording " + (root / "rec_empty").string(),
                                                "unsupported recording manifest version 2 in " +
                                                    (root / "rec_v2").string()}));
  const auto human = list(home);
  EXPECT_EQ(human.code, 1);
  EXPECT_NE(human.out.find("2 recording manifest(s) could not be read"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("2026-03-05 10:00"), std::string::npos) << "the written offset's wall time\n" << human.out;

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been reaped by now, so its lock is gone. The same manifest, still saying
  // "recording", is now shown as interrupted.
  const json after = json::parse(list(home, "--json").out);
  EXPECT_EQ(after.at("recordings").at(0).at("status"), "interrupted") << "the killed owner's run";
  // The interrupted status exists only in the report; the manifests on disk keep what their
  // writers stored.
  EXPECT_EQ(tree_bytes(root), before) << "the listing changes nothing";
}

// A day count keeps runs started at or after now minus that many days, and runs whose start does not parse.
TEST(RecordList, TheDayFilter) {
  TestHome home;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Placed an hour ahead because a filter of 0 days cuts at the moment of the call, which is
  // slightly later than the now taken above.
  put_manifest(home.root() / "rec_new", "completed", format::rfc3339_local(now + 1h));
  // 30 hours lie between one and two days, so a filter of 2 keeps this run while 1 and 0 drop it.
  put_manifest(home.root() / "rec_yesterday", "completed", format::rfc3339_local(now - 30h));
  put_manifest(home.root() / "rec_odd", "completed", "not a time");
  // Calls the collector inside this process, which finds the fixtures because TestHome changed
  // this process's HOME.
  const auto ids = [&](std::optional<std::uint32_t> days) {
    auto r = collect_recording_history(days);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->recordings) out.push_back(row.run_id);
    }
    return out;
  };
  // Without a day count no run is filtered out.
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"rec_new", "rec_yesterday", "rec_odd"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"rec_new", "rec_yesterday", "rec_odd"}));
  EXPECT_EQ(ids(1), (std::vector<std::string>{"rec_new", "rec_odd"}));
  EXPECT_EQ(ids(0), (std::vector<std::string>{"rec_new", "rec_odd"}));
}

// A run left by a writer that was killed: its capture is recovered up to its last whole chunk and the manifest
// says so; a locked run is not touched, and a second pass changes nothing.
TEST(RecordRun, RecoveryOfARunWhoseProcessDied) {
  TestHome home;
  // Declared outside the block because the path is needed after it. Leaving the block destroys the
  // run object and with it this process's lock, so the recovery may take the run over.
  fs::path dir;
  {
    auto run = create_recording_run("teleop", devices(), channels(), std::nullopt);
    ASSERT_TRUE(run);
    ASSERT_TRUE(mark_recording_started(*run));
    dir = run->dir();
    // The capture is written in a child process that exits without finishing the file, as a
    // recorder that died would leave it.
    const pid_t child = ::fork();
    if (child == 0) {
      namespace mcap = recording::mcap;
      // 200 messages of 200 bytes make 40,000 bytes of data, roughly ten chunks of 4096. Whole
      // chunks thus reach the file, while the last messages are still waiting in an unfinished
      // one.
      auto w = mcap::Writer::create(dir / "recording.mcap", {.compression = mcap::Compression::Lz4,
                                                             .chunk_size = 4096,
                                                             .placement = mcap::InPlace{}});
      if (!w) ::_exit(1);
      auto ch = w->add_channel(0, "/tf", "json");
      const std::string data(200, 'd');
      // Log times are one millisecond apart, so the time of frame i is the base plus i ms; the
      // check of ended_at depends on it.
      for (std::uint32_t i = 0; i < 200; ++i) {
        (void)w->write_message({*ch, i, 1'700'000'000'000'000'000 + i * 1'000'000ull, 0, mcap::bytes_of(data)});
      }
      ::_exit(0);  // killed while writing: no finish
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit code of 0 shows that the writer and its channel loop ran; a writer that could not be
    // created gives 1.
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  // A second run, still locked by this process, is never touched.
  auto held = create_recording_run("teleop", devices(), channels(), std::nullopt);
  ASSERT_TRUE(held);
  ASSERT_TRUE(mark_recording_started(*held));
  // Saved so that the held run's manifest can be compared byte for byte after the recovery.
  const std::string held_manifest = slurp(held->manifest_path());

  const RecoveryPass pass = recover_unfinished_runs();
  EXPECT_TRUE(pass.problems.empty());
  const auto m = read_recording_manifest(slurp(dir / "manifest.json"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->status, RecordingStatus::Partial);
  EXPECT_EQ(m->stop_reason, StopReason::Aborted);
  EXPECT_FALSE(m->recording.complete);
  ASSERT_TRUE(m->recording.total_frames);
  // Together with the next line this demands a real partial recovery: at least one chunk was
  // saved, and the frames of the unfinished one are lost.
  EXPECT_GT(*m->recording.total_frames, 0u);
  EXPECT_LT(*m->recording.total_frames, 200u);
  // The size must be that of the file as it is after the repair, not as the child left it.
  EXPECT_EQ(m->recording.size_bytes, fs::file_size(dir / "recording.mcap"));
  ASSERT_TRUE(m->ended_at);
  // The end time comes from the last recovered frame, not from the time of the repair. Frames
  // count from 0, so with 180 recovered the end would be 179 ms after the base.
  EXPECT_EQ(format::parse_rfc3339(*m->ended_at),
            format::Timestamp(std::chrono::nanoseconds(1'700'000'000'000'000'000 +
                                                       (*m->recording.total_frames - 1) * 1'000'000ull)));
  EXPECT_EQ(m->failures, std::vector<std::string>{
                             "the recording process ended before the capture was finished; it was recovered up to "
                             "its last whole chunk (" + std::to_string(*m->recording.total_frames) + " frames)"});
  // Reads the repaired capture back and counts the messages found through its index, so the
  // manifest's number is checked against the file itself.
  const json file = recording::mcap::testing::read_back(dir / "recording.mcap");
  EXPECT_EQ(file.at("indexed").at("messages").size(), *m->recording.total_frames);
  EXPECT_EQ(slurp(held->manifest_path()), held_manifest);
  // Exactly one run is reported, with the same id and frame count as its manifest.
  ASSERT_EQ(pass.recovered.size(), 1u) << "the held run is not among them";
  EXPECT_EQ(pass.recovered[0].run_id, m->run_id);
  EXPECT_EQ(pass.recovered[0].frames, *m->recording.total_frames);

  const std::string repaired = slurp(dir / "manifest.json");
  // The repaired run now has a final status, so it no longer counts as unfinished, and the held
  // run is still locked; a second pass therefore has nothing to do.
  const RecoveryPass again = recover_unfinished_runs();
  EXPECT_TRUE(again.problems.empty());
  EXPECT_TRUE(again.recovered.empty());
  EXPECT_EQ(slurp(dir / "manifest.json"), repaired) << "a second pass changes nothing";
}

}  // namespace
}  // namespace record_runs_test
}  // namespace zarn::cli::record
