// Records a calibration run into the base directory given as its argument for ever: EMF frames, transforms and
// a step every few frames, printing one line once the recording has started, so that a test can kill it at any
// moment of a write.
#include <cstdio>
#include <string>
#include <thread>

#include "execute/executors/calibrate/calibration_recording/recording.hpp"

namespace cr = zarn::sdk::calibration_recording;
namespace schemas = zarn::core::schemas;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BASE_DIR\n", argv[0]);
    return 2;
  }
  cr::CalibrationRecordingRequest request;
  request.sdk_user_id = "u_recorder";
  request.device_sn = "ZG1L0000000001";
  request.device_name = "glove";
  request.handedness = "left";
  request.base_dir = argv[1];
  auto recording = cr::CalibrationRecording::start(request, zarn::rt::CancellationToken());
  if (!recording) {
    std::fprintf(stderr, "%s\n", recording.error().message.c_str());
    return 1;
  }
  std::printf("recording\n");
  std::fflush(stdout);
  schemas::FrameTransforms statics;
  statics.transforms.push_back({.timestamp_us = 0, .parent_frame_id = "index_1", .child_frame_id = "index_2",
                                .translation = {}, .rotation = {}});
  schemas::FrameTransforms moving;
  moving.transforms.push_back({.timestamp_us = 0, .parent_frame_id = "wrist", .child_frame_id = "index_1",
                               .translation = {}, .rotation = {}});
  std::uint32_t seq = 0;
  for (std::uint64_t step = 0;; ++step) {
    (*recording)->record_transform_message(cr::TransformTopic::TfStatic, statics);
    std::vector<schemas::EmfPoseArray> frames(40);
    for (auto& frame : frames) {
      frame.header.seq = ++seq;
      frame.header.timestamp_us = seq * 10'000ull;
      frame.poses.resize(8);
      (*recording)->record_emf_frame(frame);
      (*recording)->record_transform_message(cr::TransformTopic::Tf, moving);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    (*recording)->record_step(step, "pose " + std::to_string(step), frames, 1, 0);
  }
}
