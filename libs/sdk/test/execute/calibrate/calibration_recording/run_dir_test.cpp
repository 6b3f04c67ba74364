// The run directory's layout rules: private directories, the run id and its allocation, step file names and
// the millisecond times the manifest writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "execute/calibrate/calibration_recording/support.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using test::mode_of;
using test::TempDir;

// 2026-12-14T20:08:37.123456789Z
SystemTime december_evening() {
  // The digits past the millisecond, 456789 ns, are there so that a name or time that rounds or
  // prints more than three decimals shows up in the tests below.
  return SystemTime{sys_days{2026y / December / 14} + 20h + 8min + 37s + 123456789ns};
}

TEST(PrivateDirectory, CreatesMissingParentsPrivatelyAndTightensAnExistingOne) {
  TempDir tmp;
  const fs::path base = tmp.path() / "home" / ".zarn" / "calibration" / "recordings";
  ASSERT_TRUE(ensure_private_dir(base));
  // The walk checks recordings, calibration, .zarn and home, and stops before the temporary
  // directory itself, which was there before the call.
  for (fs::path p = base; p != tmp.path(); p = p.parent_path()) EXPECT_EQ(mode_of(p), 0700u) << p;
  ASSERT_TRUE(ensure_private_dir(base)) << "an existing directory is fine";

  const fs::path open_dir = tmp.path() / "open";
  // The mode is set by a separate chmod because the one create_directory gives depends on the
  // umask of the process running the test.
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(open_dir));
  EXPECT_EQ(mode_of(open_dir), 0700u);
}

TEST(PrivateDirectory, RunsGoUnderTheHomeDirectory) {
  // The expected path is spelled out in full, so HOME has to be fixed for the call or the result
  // would depend on who runs the test.
  log::test::ScopedEnv home("HOME", "/home/ada");
  EXPECT_EQ(default_recordings_dir(), fs::path("/home/ada/.zarn/calibration/recordings"));
}

TEST(PrivateDirectory, ALinkOrAFileIsNotARealDirectory) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  // One path for each way of not being a directory: a link to a real one, a link to nothing and a
  // plain file.
  const fs::path link = tmp.path() / "link", dangling = tmp.path() / "dangling", file = tmp.path() / "file";
  fs::create_directory_symlink(real, link);
  fs::create_directory_symlink(tmp.path() / "nowhere", dangling);
  { std::ofstream(file) << "x"; }
  for (const auto& path : {link, dangling, file}) {
    // Both functions must refuse the same paths with the same error, so they share one signature
    // and go through one loop, six checks in all.
    for (const auto& check : {ensure_private_dir, check_private_dir}) {
      const auto r = check(path);
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(r.error(), (RunFileError{RunFileError::Kind::InvalidInput, path.string() + " is not a real directory"}));
    }
  }
  // A chmod that followed the link would have turned 0755 into 0700 here.
  EXPECT_EQ(mode_of(real), 0755u) << "the link's target is left alone";
}

TEST(PrivateDirectory, SyncParentDirNeedsAParent) {
  TempDir tmp;
  // The manifest file does not exist; its parent directory is enough. A bare file name has an
  // empty parent path and is refused as input, while a parent that is missing on disk fails too.
  EXPECT_TRUE(sync_parent_dir(tmp.path() / "manifest.json"));
  const auto r = sync_parent_dir("manifest.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (RunFileError{RunFileError::Kind::InvalidInput, "manifest.json has no parent directory"}));
  EXPECT_FALSE(sync_parent_dir(tmp.path() / "missing" / "manifest.json"));
}

TEST(CalibrationRunId, TimeSourceHandednessAndTheUuidsFirstEightCharacters) {
  EXPECT_EQ(calibration_run_id(december_evening(), RecordingSource::ZarnCli, "left", "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"),
            "20261214T200837.123Z-zarn_cli-left-1f2e3d4c");
  // A UUID shorter than a real one is accepted here, since its first eight characters are what
  // goes into the id.
  EXPECT_EQ(calibration_run_id(december_evening(), RecordingSource::ZarnVerude, "right", "0a0b0c0d-0000"),
            "20261214T200837.123Z-zarn_verude-right-0a0b0c0d");
  EXPECT_EQ(recording_source_label(RecordingSource::ZarnSdk), "zarn_sdk");

  const auto fresh = default_run_id_source();
  // The default source uses the real time and a fresh UUID, so the test can check just the shape:
  // lower-case hex and exactly three decimals, with nothing before or after.
  const std::regex shape(R"(\d{8}T\d{6}\.\d{3}Z-zarn_sdk-left-[0-9a-f]{8})");
  EXPECT_TRUE(std::regex_match(calibration_run_id(fresh.now(), RecordingSource::ZarnSdk, "left", fresh.uuid()), shape));
}

TEST(CalibrationRunId, RunsOfTheSameMillisecondGetTheirOwnDirectoryUntilSixteenCollisions) {
  TempDir tmp;
  int draws = 0;
  std::string uuid = "1f2e3d4c-0000-4000-8000-000000000000";
  // The time never changes and uuid is captured by reference, so assigning to uuid below decides
  // whether the next id collides.
  const RunIdSource ids{[] { return december_evening(); }, [&] {
                          ++draws;
                          return uuid;
                        }};
  const auto first = allocate_run_directory(tmp.path(), RecordingSource::ZarnCli, "left", ids);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->run_id, "20261214T200837.123Z-zarn_cli-left-1f2e3d4c");
  EXPECT_EQ(first->path, tmp.path() / first->run_id);
  EXPECT_EQ(mode_of(first->path), 0700u);

  // The first allocation drew a UUID as well, so the count starts again. With the same time and
  // UUID each attempt makes the name that is already taken, and the sixteenth is the last.
  draws = 0;
  const auto taken = allocate_run_directory(tmp.path(), RecordingSource::ZarnCli, "left", ids);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "failed to allocate a unique calibration run id");
  EXPECT_EQ(draws, 16);

  // The time is still the same millisecond; eight different UUID characters are enough for a new
  // directory.
  uuid = "99aa88bb-0000-4000-8000-000000000000";
  const auto second = allocate_run_directory(tmp.path(), RecordingSource::ZarnCli, "left", ids);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->run_id, "20261214T200837.123Z-zarn_cli-left-99aa88bb");

  // The base directory must exist beforehand. Its absence is reported with the system's own text,
  // not as a failure to find a unique id.
  const auto nowhere = allocate_run_directory(tmp.path() / "missing", RecordingSource::ZarnCli, "left", ids);
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().message.find("No such file or directory"), std::string::npos) << nowhere.error().message;
}

TEST(StepFileName, IndexPaddedToThreeDigitsAndEveryOtherByteReplaced) {
  // Three digits are a minimum, so 1234 keeps its four. Replacement goes byte by byte: the
  // two-byte character gives two underscores. Letters, digits, dots, hyphens and underscores stay,
  // and since a slash does not, "../.." becomes ".._.." and remains one file name inside steps.
  const struct {
    std::uint64_t index;
    const char* pose;
    const char* file;
  } cases[] = {
      {3, "pinch index/1", "steps/003-pinch_index_1.mcap"},
      {1234, "pinch index/1", "steps/1234-pinch_index_1.mcap"},
      {0, "\xc3\xa9", "steps/000-__.mcap"},
      {12, "flat_open", "steps/012-flat_open.mcap"},
      {7, "a-b.c_D9", "steps/007-a-b.c_D9.mcap"},
      {5, "../..", "steps/005-.._...mcap"},
      {1, "", "steps/001-.mcap"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_file_name(c.index, c.pose), c.file) << c.pose;
  // The temporary name has no steps/ prefix and carries the whole UUID. Its leading dot and .tmp
  // ending are what temp_files in support.hpp looks for.
  EXPECT_EQ(step_temp_file_name(3, "pinch index/1", "0a0b0c0d-1111-4222-8333-444455556666"),
            ".003-pinch_index_1.0a0b0c0d-1111-4222-8333-444455556666.tmp");
  EXPECT_EQ(sanitize_path_component("tab\there"), "tab_here");
}

TEST(RunTimes, MillisecondsAreCutAndEndInZ) {
  EXPECT_EQ(rfc3339_utc_millis(december_evening()), "2026-12-14T20:08:37.123Z");
  EXPECT_EQ(rfc3339_utc_millis(SystemTime{}), "1970-01-01T00:00:00.000Z");
  // 123456789 ns plus 876543211 ns is exactly one second, so the carry must reach the seconds:
  // 37.123 becomes 38.000.
  EXPECT_EQ(compact_utc_millis(december_evening() + 876543211ns), "20261214T200838.000Z");
  EXPECT_TRUE(std::regex_match(now_rfc3339_millis(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

}  // namespace
}  // namespace zarn::sdk::calibration_recording
