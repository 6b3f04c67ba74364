#pragma once
// Fixtures of the calibration run file tests: whole-file reads, the mode of a path and the
// hidden temporary files a directory holds.

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "execute/executors/calibrate/calibration_recording/manifest.hpp"
#include "log/support.hpp"

namespace zarn::sdk::calibration_recording::test {

using log::test::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The permission bits, not following a link.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Starts `program` with one argument, its standard output on the pipe end handed back in `out`; -1 on failure.
inline pid_t spawn_with_stdout(std::string program, std::string argument, int& out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out = pipe_fds[0];
  return pid;
}

inline std::vector<std::string> temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// A left glove run started from the command line, as the goldens hold it.
inline CalibrationRecordingRequest left_glove_request(std::string device_name = "zg1-left") {
  CalibrationRecordingRequest r;
  r.sdk_user_id = "u_5c1e2a9b";
  r.device_sn = "ZG1L2406000123";
  r.device_name = std::move(device_name);
  r.handedness = "left";
  r.source = RecordingSource::ZarnCli;
  r.device_type = kDeviceGlove;
  return r;
}

inline CalibrationManifest fresh_manifest() {
  return initial_calibration_manifest("20261214T200837.123Z-zarn_cli-left-1f2e3d4c", "2026-12-14T20:08:37.123Z",
                                      left_glove_request());
}

inline StepManifest step(std::uint64_t index, std::string pose_name, bool complete = true) {
  return StepManifest{.index = index,
                      .pose_name = pose_name,
                      .started_at = "2026-12-14T20:08:40.010Z",
                      .ended_at = "2026-12-14T20:08:41.020Z",
                      .file = step_file_name(index, pose_name),
                      .attempts = 1,
                      .discarded_frames = 0,
                      .effective_frames = 100,
                      .complete = complete};
}

}  // namespace zarn::sdk::calibration_recording::test
