// Publishes calibration manifests into the directory given as its argument for ever, printing one line after
// each publication, so that a test can kill it at any moment of a write.
#include <cstdio>
#include <string>

#include "execute/executors/calibrate/calibration_recording/manifest.hpp"

namespace cr = zarn::sdk::calibration_recording;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  cr::CalibrationRecordingRequest request;
  request.sdk_user_id = "u_publisher";
  request.device_sn = "ZG1L0000000001";
  request.device_name = "glove";
  request.handedness = "left";
  cr::CalibrationManifest m = cr::initial_calibration_manifest("run", "2026-12-14T20:08:37.123Z", request);
  // Enough steps that a write takes a while and a kill often lands inside one.
  for (std::uint64_t i = 0; i < 200; ++i) {
    cr::upsert_step_manifest(m, {.index = i, .pose_name = "pose " + std::to_string(i), .file = cr::step_file_name(i, "pose")});
  }
  for (std::uint64_t n = 0;; ++n) {
    m.warnings = {"publication " + std::to_string(n)};
    if (auto published = cr::publish_calibration_manifest(m, argv[1]); !published) {
      std::fprintf(stderr, "%s\n", published.error().message.c_str());
      return 1;
    }
    std::printf("published %llu\n", static_cast<unsigned long long>(n));
    std::fflush(stdout);
  }
}
