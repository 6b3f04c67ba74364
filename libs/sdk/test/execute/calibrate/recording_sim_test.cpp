// The calibration recording on simulated gloves: the serial-number check, and the capture tasks taking the glove's
// own part of "tf" and "tf_static" from the real handlers until stopped or until the glove goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <zarn/nlohmann_json.hpp>

#include "execute/executors/calibrate/calibration_recording/recording.hpp"
#include "glove/live_support.hpp"
#include "outside_reader.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::sdk::test {
namespace {

using namespace std::chrono_literals;
namespace cr = calibration_recording;
namespace fs = std::filesystem;
namespace reader = recording::mcap::testing;
using core::schemas::EmfPoseArray;
using core::schemas::FrameTransforms;

// Waits for a condition with a generous deadline; false when it never held.
bool eventually(const std::function<bool()>& condition) {
  // Polls every 5 ms on the steady clock, which changes to the wall clock do not disturb.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return condition();
}

// Matches the start only, because the callers know the fixed opening of a warning but not the
// reason that follows it.
bool has_warning_starting(const cr::CalibrationRecording& r, std::string_view prefix) {
  for (const auto& w : r.recording_warnings()) {
    if (w.starts_with(prefix)) return true;
  }
  return false;
}

// Turns two hex digits into one byte, so "7b7d" becomes "{}". A single digit left at the end is
// ignored, and std::stoi throws on text that does not start with a hex digit.
std::string text_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Adds to the live gloves a runtime of its own for the capture tasks, and a base directory under
// the test's home for the runs.
class RecordingOnGlove : public GloveLive {
 protected:
  void SetUp() override {
    GloveLive::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    rt::RuntimeOptions options;
    options.workers = 2;
    auto r = rt::Runtime::multi_thread(std::move(options));
    ASSERT_TRUE(r);
    rt_ = *r;
  }
  void TearDown() override {
    // The gloves go down first, while the runtime that carries the capture tasks still exists. The
    // handle is empty if SetUp stopped early, hence the test before the shutdown.
    GloveLive::TearDown();
    if (rt_) rt_->shutdown(10s);
  }

  // Fills in a request that matches the given glove, so a test changes just the field it wants to
  // be wrong.
  cr::CalibrationRecordingRequest request(Glove& g) {
    return {.sdk_user_id = "u_wearer",
            .device_sn = g.device->client_device()->serial_number(),
            .device_name = g.name,
            .handedness = g.name,
            .device = *g.device,
            .base_dir = base_,
            .source = cr::RecordingSource::ZarnSdk,
            .device_type = g.device->type_code()};
  }
  // Takes the first entry of the base directory, which is the right one because each test here
  // starts a single run. Call it only after a start has created that directory.
  fs::path run_dir() const { return fs::directory_iterator(base_)->path(); }
  // Reads the file again on each call, so a test sees the final state only when it asks after
  // finalize.
  nlohmann::json manifest() const {
    std::ifstream in(run_dir() / "manifest.json");
    return nlohmann::json::parse(in);
  }

  // The base class is constructed before this member, so home_ can already be used in the
  // initializer.
  fs::path base_ = home_.path() / "runs";
  rt::RuntimeHandle rt_;
};

TEST_F(RecordingOnGlove, AnotherGlovesSerialNumberStopsThePreparation) {
  Glove& g = gloves_[0];
  auto r = request(g);
  // A serial number other than the one the connected glove reports, which is ZG1J5901.
  r.device_sn = "ZG1J0000";
  auto started = cr::CalibrationRecording::start(r, rt::CancellationToken(), cr::default_run_id_source(), rt_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "calibration recording target SN mismatch: expected ZG1J0000, got ZG1J5901");
  // A start that fails still leaves a run directory with a manifest, marked partial and holding
  // the reason as its last warning.
  const auto m = manifest();
  EXPECT_EQ(m["status"], "partial");
  EXPECT_EQ(m["full_recording"]["complete"], false);
  EXPECT_EQ(m["warnings"].back(), started.error().message);
}

TEST_F(RecordingOnGlove, CapturesTheGlovesOwnTransformsUntilStopped) {
  Glove& g = gloves_[0];
  auto started = cr::CalibrationRecording::start(request(g), rt::CancellationToken(), cr::default_run_id_source(), rt_);
  ASSERT_TRUE(started) << started.error().message;
  auto& recording = **started;
  // The step's static baseline needs a tf_static message before its frames.
  ASSERT_TRUE(eventually([&] { return recording.captured_messages(cr::TransformTopic::TfStatic) >= 1; }));

  auto emf = device_subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
  ASSERT_TRUE(emf) << emf.error().to_string();
  // The step's window runs from its first frame's arrival to its last one's, and must hold /tf messages. They come
  // from the hand solve, which a slow host can hold back for longer than 20 frames: frames are taken until 5
  // messages have been captured since the first one, counted before the last frame comes, so inside the window.
  std::vector<EmfPoseArray> frames;
  std::uint64_t tf_at_first = 0;
  for (bool enough = false; !enough;) {
    // Evaluated before the receive, so the round that finds enough still takes one more frame. At
    // least 21 frames are recorded, and the last one arrives after the fifth counted message.
    enough = frames.size() >= 20 && recording.captured_messages(cr::TransformTopic::Tf) >= tf_at_first + 5;
    auto f = emf->blocking_recv();
    ASSERT_TRUE(f) << f.error().to_string();
    // The frame has to be recorded before it is moved into the vector below.
    recording.record_emf_frame(*f);
    if (frames.empty()) tf_at_first = recording.captured_messages(cr::TransformTopic::Tf);
    frames.push_back(std::move(*f));
    // Bounds the loop when no /tf message arrives at all, so the test fails and does not hang.
    ASSERT_LT(frames.size(), 1200u) << "no /tf captured in 10 s of frames";
  }
  // The step index and name make up the file name read back below, steps/000-flat_open.mcap.
  recording.record_step(0, "flat_open", frames, 1, 0);

  // Waits until the capture tasks have ended, so the counts taken next are final.
  rt_->block_on(recording.stop_capture_tasks());
  const auto tf = recording.captured_messages(cr::TransformTopic::Tf);
  const auto tf_static = recording.captured_messages(cr::TransformTopic::TfStatic);
  // The glove is still connected and publishing, so a task that kept running would raise the count
  // during this pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recording.captured_messages(cr::TransformTopic::Tf), tf) << "a stopped capture takes nothing more";
  ASSERT_TRUE(recording.finalize(cr::CalibrationRunStatus::Success));
  EXPECT_TRUE(recording.recording_warnings().empty()) << fmt::format("{}", fmt::join(recording.recording_warnings(), "; "));

  const auto m = manifest();
  EXPECT_EQ(m["status"], "success");
  ASSERT_EQ(m["steps"].size(), 1u);
  EXPECT_EQ(m["steps"][0]["complete"], true);

  const std::vector<fs::path> files{run_dir() / "full.mcap", run_dir() / "steps/000-flat_open.mcap"};
  const auto reports = reader::read_many(files);
  ASSERT_FALSE(reports[0].contains("error")) << reports[0].dump();
  ASSERT_FALSE(reports[1].contains("error")) << reports[1].dump();
  // Messages counted by channel number: 1 holds the recorded EMF frames, 2 the /tf messages and 3
  // the /tf_static messages.
  std::map<int, std::uint64_t> per_channel;
  std::set<std::string> children;
  for (const auto& message : reports[0]["stream"]["messages"]) {
    const int channel = message["channelId"];
    ++per_channel[channel];
    // The EMF frames on channel 1 hold no list of transforms to decode.
    if (channel == 1) continue;
    const auto decoded = nlohmann::json::parse(text_of_hex(message["data"]));
    for (const auto& t : decoded["transforms"]) children.insert(t["child_frame_id"].get<std::string>());
  }
  // The file must hold exactly as many messages as were recorded or captured, so a lost or doubled
  // one shows on its channel.
  EXPECT_EQ(per_channel[1], frames.size());
  EXPECT_EQ(per_channel[2], tf);
  EXPECT_EQ(per_channel[3], tf_static);
  // Only this glove's transforms, though "tf" is merged over both gloves.
  for (const auto& child : children) EXPECT_EQ(child.find("r_"), std::string::npos) << child;
  // The loop above also passes on an empty set, so one of the left glove's own frames has to be
  // present.
  EXPECT_TRUE(children.contains("l_wrist")) << fmt::format("{}", fmt::join(children, ", "));
}

TEST_F(RecordingOnGlove, AGloveThatGoesAwayStopsBothCapturesWithAWarning) {
  Glove& g = gloves_[1];
  auto started = cr::CalibrationRecording::start(request(g), rt::CancellationToken(), cr::default_run_id_source(), rt_);
  ASSERT_TRUE(started) << started.error().message;
  auto& recording = **started;
  // Both captures must have taken something first, so that the disconnect hits running tasks and
  // not ones still starting.
  ASSERT_TRUE(eventually([&] {
    return recording.captured_messages(cr::TransformTopic::Tf) >= 1 &&
           recording.captured_messages(cr::TransformTopic::TfStatic) >= 1;
  }));
  ASSERT_TRUE(manager_->disconnect(g.name));
  // The tasks notice the missing glove on their own threads and in no fixed order, so both
  // warnings are waited for.
  EXPECT_TRUE(eventually([&] {
    return has_warning_starting(recording, "/tf capture stopped: ") &&
           has_warning_starting(recording, "/tf_static capture stopped: ");
  })) << fmt::format("{}", fmt::join(recording.recording_warnings(), "; "));
  // Stopping must also work after both tasks have already ended by themselves.
  rt_->block_on(recording.stop_capture_tasks());
  ASSERT_TRUE(recording.finalize(cr::CalibrationRunStatus::Success));
  const auto m = manifest();
  // The run was finalized as a success, but a capture that ended early lowers the status to
  // partial.
  EXPECT_EQ(m["status"], "partial");
  EXPECT_EQ(m["full_recording"]["complete"], false);
}

}  // namespace
}  // namespace zarn::sdk::test
