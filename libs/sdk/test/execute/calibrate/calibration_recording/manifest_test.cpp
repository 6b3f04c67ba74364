// The calibration manifest: its JSON against goldens, the step list, and the atomic publication under injected
// failures and under a publisher killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <zarn/nlohmann_json.hpp>
#include <random>
#include <thread>

#include "execute/calibrate/calibration_recording/support.hpp"
#include "log/atomic_file.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

namespace fs = std::filesystem;
using test::fresh_manifest;
using test::read_file;
using test::step;
using test::TempDir;

// The directory comes from the build as a macro, so the golden files are found whatever the
// working directory of the test is.
fs::path golden(const char* name) { return fs::path(ZARN_MANIFEST_GOLDEN_DIR) / name; }

// Step 1 goes in before step 0, so the golden file also pins the ascending order that
// `upsert_step_manifest` gives. The fault test reuses this manifest as its replacement, because
// its text differs from a fresh one and would show if it reached the target.
CalibrationManifest finished_manifest() {
  CalibrationManifest m = fresh_manifest();
  upsert_step_manifest(m, step(1, "index_to_thumb_emf"));
  upsert_step_manifest(m, step(0, "thumb_to_index_dip", false));
  m.status = CalibrationRunStatus::Partial;
  m.ended_at = "2026-12-14T20:09:52.480Z";
  m.full_recording.complete = false;
  m.calibration_output = CalibrationOutputManifest{"3f0c8e5d2b1a49768c0e7f6a5d4c3b2a1908f7e6d5c4b3a29180f7e6d5c4b3a2"};
  m.warnings = {"calibration step thumb_to_index_dip has no /tf_static baseline",
                "calibration recording frame queue is full; full.mcap is incomplete"};
  return m;
}

TEST(CalibrationManifest, FreshAndFinishedRunsMatchTheirGoldens) {
  const auto fresh = calibration_manifest_text(fresh_manifest());
  ASSERT_TRUE(fresh) << fresh.error().message;
  // The comparison is byte for byte, so key order, indentation and the last newline belong to the
  // format. The parsed checks below say which property broke when the golden alone would only show
  // a difference.
  EXPECT_EQ(*fresh, read_file(golden("manifest_fresh.json")));
  // The kill test relies on this ending to tell a whole file from a truncated one.
  EXPECT_TRUE(fresh->ends_with("}\n"));
  const auto fresh_json = nlohmann::json::parse(*fresh);
  EXPECT_FALSE(fresh_json.contains("ended_at")) << "a running run has no end";
  EXPECT_FALSE(fresh_json.contains("calibration_output")) << "absent, not null";
  EXPECT_EQ(fresh_json["steps"], nlohmann::json::array());
  EXPECT_EQ(fresh_json["warnings"], nlohmann::json::array());

  const auto finished = calibration_manifest_text(finished_manifest());
  ASSERT_TRUE(finished) << finished.error().message;
  EXPECT_EQ(*finished, read_file(golden("manifest_finished.json")));
}

TEST(CalibrationManifest, TheEmfTopicIsTheDeviceNameWithoutTrailingSlashes) {
  // Slashes are cut only at the end and a single "/" is then put in front. So "g//" becomes
  // "/g/emf_poses", "/g" keeps its own slash and gives "//g/emf_poses", and an empty name leaves
  // "//emf_poses".
  const std::pair<const char*, const char*> cases[] = {
      {"zg1-left", "/zg1-left/emf_poses"}, {"/g", "//g/emf_poses"}, {"g//", "/g/emf_poses"}, {"", "//emf_poses"}};
  for (const auto& [name, topic] : cases) {
    const auto m = initial_calibration_manifest("id", "t", test::left_glove_request(name));
    EXPECT_EQ(m.full_recording.topics, (std::vector<std::string>{topic, "/tf", "/tf_static"})) << name;
  }
}

TEST(CalibrationManifest, DeviceTypesAndStatusesHaveTheirLabels) {
  EXPECT_EQ(device_type_label(0), "unknown");
  EXPECT_EQ(device_type_label(1), "zarn_glove");
  EXPECT_EQ(device_type_label(2), "zarn_hand_2");
  EXPECT_EQ(device_type_label(3), "zarn_hand");
  // A number without a label falls back to the same text as 0.
  EXPECT_EQ(device_type_label(9), "unknown");
  using S = CalibrationRunStatus;
  const std::pair<S, const char*> statuses[] = {{S::Recording, "recording"}, {S::Success, "success"},
                                                {S::Cancelled, "cancelled"}, {S::Failed, "failed"},
                                                {S::Partial, "partial"}};
  for (const auto& [status, label] : statuses) EXPECT_EQ(calibration_run_status_label(status), label);
}

TEST(CalibrationManifest, UpsertKeepsOneStepPerIndexInAscendingOrder) {
  CalibrationManifest m = fresh_manifest();
  // The shuffled order makes each insertion find its place: 4, then 1 before it, then 3 between
  // the two, then 0 at the front and 2 in the middle.
  for (std::uint64_t index : {4, 1, 3, 0, 2}) upsert_step_manifest(m, step(index, "pose" + std::to_string(index)));
  // Index 3 is already present, so this record must replace it: the count stays at 5, and both
  // changed fields, `attempts` and `complete`, must come from the new one.
  auto again = step(3, "pose3", false);
  again.attempts = 7;
  upsert_step_manifest(m, again);
  ASSERT_EQ(m.steps.size(), 5u);
  // Five steps whose index equals their position can be neither duplicated nor out of order.
  for (std::uint64_t i = 0; i < m.steps.size(); ++i) EXPECT_EQ(m.steps[i].index, i);
  EXPECT_EQ(m.steps[3].attempts, 7u) << "the later record replaces the earlier";
  EXPECT_FALSE(m.steps[3].complete);
}

class ManifestPublication : public ::testing::Test {
 protected:
  // The path that publication writes, which is also the key under which a fault is injected.
  fs::path target() const { return dir_.path() / "manifest.json"; }
  TempDir dir_;
};

TEST_F(ManifestPublication, TwoPublicationsLeaveOnePrivateManifestAndNoTemporaryFile) {
  CalibrationManifest m = fresh_manifest();
  ASSERT_TRUE(publish_calibration_manifest(m, dir_.path()));
  upsert_step_manifest(m, step(0, "thumb_to_index_dip"));
  ASSERT_TRUE(publish_calibration_manifest(m, dir_.path()));
  std::vector<std::string> names;
  // The listing takes in every entry, so a temporary file left behind under whatever name makes
  // the comparison below fail.
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"manifest.json"});
  // `m` gained a step after the first publication, so equal text shows that the second one
  // replaced the file.
  EXPECT_EQ(read_file(target()), *calibration_manifest_text(m));
  EXPECT_EQ(test::mode_of(target()), 0600u);
}

TEST_F(ManifestPublication, AFailureAtAnyStepLeavesTheOldManifestAndNoTemporaryFile) {
  using Step = log::AtomicWriteError::Step;
  const CalibrationManifest old = fresh_manifest();
  ASSERT_TRUE(publish_calibration_manifest(old, dir_.path()));
  const std::string old_text = read_file(target());
  CalibrationManifest next = finished_manifest();

  // Each stage of the write has its own message prefix, so a caller can tell them apart. The old
  // text must survive in every case, a failed directory sync included.
  const std::pair<Step, const char*> cases[] = {{Step::Create, "failed to create temporary calibration manifest"},
                                                {Step::Write, "failed to write temporary calibration manifest"},
                                                {Step::Sync, "failed to sync temporary calibration manifest"},
                                                {Step::Replace, "failed to replace calibration manifest"},
                                                {Step::SyncDirectory, "failed to sync the directory of"}};
  for (const auto& [fault_step, text] : cases) {
    // The fault lives for one pass of the loop, so only one stage fails at a time and none is left
    // for the publications after the loop.
    log::ScopedAtomicWriteFault fault(target(), fault_step, ENOSPC);
    const auto published = publish_calibration_manifest(next, dir_.path());
    ASSERT_FALSE(published) << text;
    EXPECT_EQ(published.error().kind, RunFileError::Kind::Io);
    EXPECT_TRUE(published.error().message.starts_with(text)) << published.error().message;
    EXPECT_NE(published.error().message.find("No space left on device"), std::string::npos);
    EXPECT_EQ(read_file(target()), old_text) << text;
    EXPECT_TRUE(test::temp_files(dir_.path()).empty()) << text;
  }

  // The byte 0xff occurs in no valid UTF-8 text, so the JSON library refuses to dump the name. The
  // error kind is therefore Serialization rather than Io, and the target stays as it was.
  next.steps.push_back(step(9, "bad \xff name"));
  const auto unserializable = publish_calibration_manifest(next, dir_.path());
  ASSERT_FALSE(unserializable);
  EXPECT_EQ(unserializable.error().kind, RunFileError::Kind::Serialization);
  EXPECT_EQ(read_file(target()), old_text);

  const auto nowhere = publish_calibration_manifest(old, "");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), (RunFileError{RunFileError::Kind::InvalidInput, "manifest.json has no parent directory"}));
}

// The publisher prints one line per publication; reading its first line means a whole manifest is in place.
TEST_F(ManifestPublication, APublisherKilledAtRandomMomentsAlwaysLeavesOneWholeManifest) {
  // The seed differs on each run, so a failure may not repeat at once; the round number in the
  // messages only tells how far the loop got.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 50; ++round) {
    int out = -1;
    const pid_t pid = test::spawn_with_stdout(ZARN_MANIFEST_PUBLISHER, dir_.path().string(), out);
    ASSERT_GT(pid, 0);
    char first = 0;
    // This blocks until the first line arrives. It gives 0 if the publisher ends without printing,
    // which is checked only after the child has been killed and reaped, so that a failed assertion
    // leaves no process or descriptor behind.
    const ssize_t got = ::read(out, &first, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    ASSERT_EQ(got, 1) << "the publisher ended before its first publication";
    // A publisher that met an error would have exited with 1 instead of dying by the signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    const std::string text = read_file(target());
    ASSERT_TRUE(text.ends_with("}\n")) << "round " << round;
    // With exceptions turned off, broken text comes back as a discarded value and fails the
    // assertion with its round.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << "round " << round;
    // The publisher puts 200 steps and one warning into each manifest, so other counts would mean
    // a partial one.
    EXPECT_EQ(json["steps"].size(), 200u) << "round " << round;
    EXPECT_EQ(json["warnings"].size(), 1u) << "round " << round;
    // A kill can interrupt one write, hence at most one leftover. It is removed because the rounds
    // share the directory and the next count has to start from zero.
    const auto temps = test::temp_files(dir_.path());
    EXPECT_LE(temps.size(), 1u) << "round " << round;
    for (const auto& name : temps) fs::remove(dir_.path() / name);
  }
}

}  // namespace
}  // namespace zarn::sdk::calibration_recording
