// Whole recordings driven by a script on an injected clock, every file read back by the outside MCAP reader.
#include <gtest/gtest.h>
#include <zarn/nlohmann_json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <condition_variable>
#include <future>
#include <thread>

#include "execute/calibrate/calibration_recording/support.hpp"
#include "execute/executors/calibrate/calibration_recording/recording.hpp"
#include "outside_reader.hpp"
#include "zarn/recording/mcap/recover.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using core::schemas::EmfPoseArray;
using core::schemas::FrameTransform;
using core::schemas::FrameTransforms;
using test::TempDir;
namespace reader = recording::mcap::testing;

constexpr std::uint64_t kStartNs = 1'797'278'917'123'000'000;  // 2026-12-14T20:08:37.123Z

// The time the script sets, and UUIDs that count up; `hold_uuids` stalls whoever asks for one until released.
struct ScriptClock {
  // Atomic because the script advances it while the worker may be reading it.
  std::atomic<std::uint64_t> ns{kStartNs};
  std::atomic<int> uuids{0};
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  // While set, every request gets this same UUID, so repeated draws of a run id collide.
  std::optional<std::string> fixed_uuid;

  // Stalls later requests only; a UUID already handed out is not affected. A test that wants a
  // started recording calls this after `start`, which itself needs a UUID for the run id.
  void hold() {
    const std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    {
      // The flag changes under the mutex, so a waiter cannot miss the change between testing it
      // and going to sleep. The lock ends before the notification, so the woken thread does not
      // run straight into it.
      const std::lock_guard lock(mutex);
      held = false;
    }
    released.notify_all();
  }
};

// Header times follow the sequence number, 1000 us per frame, independently of the script clock:
// frame 100 carries 100,000 us whatever `ns` holds.
EmfPoseArray emf(std::uint32_t seq) {
  EmfPoseArray f;
  f.header.seq = seq;
  f.header.timestamp_us = 1000 * seq;
  f.header.frame_id = "zg1-left";
  f.poses.resize(2);
  return f;
}

// Builds one message with an edge per pair, so two pairs still count as a single message in a
// file.
FrameTransforms transforms(std::vector<std::pair<std::string, std::string>> edges) {
  FrameTransforms t;
  for (auto& [parent, child] : edges) t.transforms.push_back(FrameTransform{.timestamp_us = 0, .parent_frame_id = parent, .child_frame_id = child, .translation = {}, .rotation = {}});
  return t;
}

// Shared with the worker, which a test may leave running past its own end.
RunIdSource clock_source(std::shared_ptr<ScriptClock> clock) {
  return RunIdSource{.now = [clock] { return SystemTime(nanoseconds(clock->ns.load())); },
                     .uuid = [clock] {
                       // The lock is held through the wait and the choice of the result. Without a
                       // fixed UUID the counter fills the first group in hexadecimal, so the first
                       // request gives "00000001-0000-4000-8000-000000000000".
                       std::unique_lock lock(clock->mutex);
                       clock->released.wait(lock, [&] { return !clock->held; });
                       if (clock->fixed_uuid) return *clock->fixed_uuid;
                       return fmt::format("{:08x}-0000-4000-8000-000000000000", ++clock->uuids);
                     }};
}

// A file system whose syncs cost nothing, where there is one; else the usual temporary directory.
fs::path memory_backed_dir() {
  // With the error code a missing /dev/shm simply counts as no directory instead of throwing.
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// One recording with its own temporary directory, clock and request. The base directory "runs" is
// only named here, not created, so that a test can first put something else in its place.
struct ScriptedRun {
  explicit ScriptedRun(const fs::path& parent = fs::temp_directory_path()) : tmp(parent) {
    request.base_dir = tmp.path() / "runs";
  }

  TempDir tmp;
  // The reference below binds to this object, so the owner has to be declared before it.
  std::shared_ptr<ScriptClock> clock_owner = std::make_shared<ScriptClock>();
  ScriptClock& clock = *clock_owner;
  CalibrationRecordingRequest request = test::left_glove_request();
  rt::CancellationToken cancel;

  std::unique_ptr<CalibrationRecording> start() {
    // The expectation reports the preparation error; the null result then lets the test stop at
    // its own assertion.
    auto started = CalibrationRecording::start(request, cancel, clock_source(clock_owner));
    EXPECT_TRUE(started) << started.error().message;
    return started ? std::move(*started) : nullptr;
  }
  // Returns the first entry, which identifies the run only while the base directory holds a single
  // one. It gives an empty path when there is none, and throws if "runs" does not exist.
  fs::path run_dir() const {
    for (const auto& entry : fs::directory_iterator(tmp.path() / "runs")) return entry.path();
    return {};
  }
  // Reads the file anew on each call, so it shows what is published at that moment and not what
  // the recording holds in memory.
  nlohmann::json manifest() const { return nlohmann::json::parse(test::read_file(run_dir() / "manifest.json")); }

  // One pose: EMF frames 1 ms apart, with a /tf message beside each.
  std::vector<EmfPoseArray> pose(CalibrationRecording& recording, std::uint32_t first_seq, bool with_tf = true) {
    std::vector<EmfPoseArray> frames;
    for (std::uint32_t seq = first_seq; seq < first_seq + 5; ++seq) {
      // The clock moves before the frame and then stands still, so a frame and its /tf message
      // share one time. A call with `first_seq` 1 records frames 1 to 5 and returns them for
      // `record_step`.
      clock.ns += 1'000'000;
      frames.push_back(emf(seq));
      recording.record_emf_frame(frames.back());
      if (with_tf) recording.record_transform_message(TransformTopic::Tf, transforms({{"wrist", "index_1"}}));
    }
    return frames;
  }
};

std::vector<std::string> topics_of(const nlohmann::json& report) {
  std::vector<std::string> out;
  // The order of the report is kept, so a comparison with an expected list checks the order of the
  // channels too.
  for (const auto& channel : report["indexed"]["channels"]) out.push_back(channel["topic"]);
  return out;
}

std::vector<std::string> metadata_of(const nlohmann::json& report) {
  std::vector<std::string> out;
  for (const auto& m : report["indexed"]["metadata"]) out.push_back(m["name"]);
  return out;
}

// (log time, channel id) of every message in file order.
std::vector<std::pair<std::uint64_t, int>> messages_of(const nlohmann::json& report) {
  std::vector<std::pair<std::uint64_t, int>> out;
  for (const auto& m : report["stream"]["messages"]) {
    // Log times come as decimal strings: nanosecond counts near 1.8e18 lie above 2^53, where a
    // JSON number read as a double would lose digits.
    out.emplace_back(std::stoull(m["logTime"].get<std::string>()), m["channelId"].get<int>());
  }
  return out;
}

// Holds for full.mcap and step files alike, so a step file must declare all three channels as
// well.
void expect_recording_file(const nlohmann::json& report) {
  EXPECT_EQ(topics_of(report), (std::vector<std::string>{"/zg1-left/emf_poses", "/tf", "/tf_static"}));
  for (const auto& schema : report["indexed"]["schemas"]) {
    EXPECT_EQ(schema["encoding"], "jsonschema");
    EXPECT_FALSE(schema["data"].get<std::string>().empty());
  }
  for (const auto& channel : report["indexed"]["channels"]) EXPECT_EQ(channel["messageEncoding"], "json");
  EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
  const auto messages = messages_of(report);
  // Only the time is compared, and equal neighbours pass, which the frames and /tf messages
  // recorded at one clock value need.
  EXPECT_TRUE(std::ranges::is_sorted(messages, {}, [](const auto& m) { return m.first; }));
}

TEST(CalibrationRecordingRun, ScriptedRunWritesEveryFileAndEndsInSuccess) {
  ScriptedRun run;
  auto recording = run.start();
  ASSERT_TRUE(recording);
  const fs::path dir = run.run_dir();
  // The manifest is already on disk when `start` returns, so a run that dies early still has one
  // saying "recording".
  EXPECT_EQ(run.manifest()["status"], "recording");

  // Both static edges are sent before the first frame, so they can reach the step files only as a
  // baseline taken from earlier messages.
  recording->record_transform_message(TransformTopic::TfStatic, transforms({{"hand", "wrist"}, {"index_1", "index_2"}}));
  const auto open_palm = run.pose(*recording, 1);
  // A static edge at the same time as the next frame and /tf message.
  run.clock.ns += 1'000'000;
  // After five frames the clock stands at +6 ms. Frame 100 and its /tf message are recorded below
  // without moving it, which makes three messages with the same time.
  recording->record_transform_message(TransformTopic::TfStatic, transforms({{"wrist", "index_0"}}));
  recording->record_step(0, "open_palm", open_palm, 1, 0);
  // Frame 100 is sent by hand because `pose` would advance the clock first. Frames 101 to 105
  // follow, so the step has six frames.
  const auto pinch = [&] {
    std::vector<EmfPoseArray> frames;
    frames.push_back(emf(100));
    recording->record_emf_frame(frames.back());
    recording->record_transform_message(TransformTopic::Tf, transforms({{"wrist", "index_1"}}));
    auto more = run.pose(*recording, 101);
    frames.insert(frames.end(), more.begin(), more.end());
    return frames;
  }();
  // Indexes 1 and 2 are skipped, so the file number must come from the index and not from a count
  // of steps. The space and the slash of the name become underscores in the file name, while the
  // metadata keeps the name as given.
  recording->record_step(3, "pinch index/1", pinch, 2, 7);
  ASSERT_TRUE(recording->finalize(CalibrationRunStatus::Success, CalibrationOutputManifest{"ab12"}));
  EXPECT_TRUE(recording->recording_warnings().empty()) << fmt::format("{}", fmt::join(recording->recording_warnings(), "; "));

  const std::vector<fs::path> files{dir / "full.mcap", dir / "steps/000-open_palm.mcap",
                                    dir / "steps/003-pinch_index_1.mcap"};
  const auto reports = reader::read_many(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    ASSERT_FALSE(reports[i].contains("error")) << reports[i].dump();
    expect_recording_file(reports[i]);
  }
  // A finished full.mcap carries two records, one of them final; a step file has a single one.
  EXPECT_EQ(metadata_of(reports[0]), (std::vector<std::string>{"calibration_recording", "calibration_recording_final"}));
  EXPECT_EQ(reports[0]["indexed"]["metadata"][0]["metadata"]["privacy"], "raw_motion_data");
  // The sum is 24: five frames and five /tf messages for the open palm, two static messages, and
  // six frames with six /tf messages for the pinch, which the last two terms cover together. The
  // static message with two edges counts once.
  EXPECT_EQ(messages_of(reports[0]).size(), 10u + 2u + 11u + 1u);
  EXPECT_EQ(metadata_of(reports[1]), std::vector<std::string>{"calibration_step"});
  EXPECT_EQ(reports[2]["indexed"]["metadata"][0]["metadata"]["pose_name"], "pinch index/1");
  // Metadata values are strings in MCAP, so the index is compared as text here and the frame
  // counts of the manifest as numbers.
  EXPECT_EQ(reports[2]["indexed"]["metadata"][0]["metadata"]["index"], "3");

  // The pinch step: its window starts with frame 100, where the baseline snapshot, the frame and a /tf message
  // share one time; tf_static (3) comes before EMF (1), which comes before tf (2).
  const auto pinch_messages = messages_of(reports[2]);
  // Stops the test before the indexing below could run past the end.
  ASSERT_GE(pinch_messages.size(), 3u);
  EXPECT_EQ(pinch_messages[0].second, 3);
  EXPECT_EQ(pinch_messages[1].second, 1);
  EXPECT_EQ(pinch_messages[2].second, 2);
  // Since the file was found sorted by time, equal first and third times put the second message at
  // that time too. The order among the three therefore comes from a rule for ties and not from the
  // clock.
  EXPECT_EQ(pinch_messages[0].first, pinch_messages[2].first);

  const auto manifest = run.manifest();
  EXPECT_EQ(manifest["status"], "success");
  EXPECT_EQ(manifest["full_recording"]["complete"], true);
  EXPECT_EQ(manifest["calibration_output"]["urdf_sha256"], "ab12");
  ASSERT_EQ(manifest["steps"].size(), 2u);
  EXPECT_EQ(manifest["steps"][1]["file"], "steps/003-pinch_index_1.mcap");
  // Frame 100 plus frames 101 to 105.
  EXPECT_EQ(manifest["steps"][1]["effective_frames"], 6);
  EXPECT_EQ(manifest["steps"][1]["discarded_frames"], 7);
  for (const auto& step : manifest["steps"]) EXPECT_EQ(step["complete"], true) << step.dump();
  EXPECT_EQ(test::mode_of(dir / "full.mcap"), 0600u);
  EXPECT_TRUE(test::temp_files(dir / "steps").empty());
}

TEST(CalibrationRecordingRun, WithoutTransformsTheStepsAreIncompleteAndTheRunPartial) {
  ScriptedRun run;
  auto recording = run.start();
  ASSERT_TRUE(recording);
  const auto frames = run.pose(*recording, 1, false);
  // Neither /tf nor static transforms were recorded, so the step is written but cannot count as
  // complete.
  recording->record_step(0, "open_palm", frames, 1, 0);
  ASSERT_TRUE(recording->finalize(CalibrationRunStatus::Success));
  const auto manifest = run.manifest();
  // Success was asked for and `finalize` reports no error, yet one incomplete step is enough to
  // lower the published status to partial.
  EXPECT_EQ(manifest["status"], "partial");
  EXPECT_EQ(manifest["steps"][0]["complete"], false);
  EXPECT_EQ(manifest["full_recording"]["complete"], true) << "the step checks leave full.mcap alone";
  // No output was passed to `finalize`, so the key is absent rather than null.
  EXPECT_FALSE(manifest.contains("calibration_output"));
  EXPECT_EQ(manifest["warnings"][0], "calibration step open_palm has no /tf messages in its effective frame window");
  const auto full = reader::read_back(run.run_dir() / "full.mcap");
  EXPECT_EQ(messages_of(full).size(), 5u) << "EMF frames only";
}

TEST(CalibrationRecordingRun, AFullFrameQueueMakesASuccessPartial) {
  ScriptedRun run;
  auto recording = run.start();
  ASSERT_TRUE(recording);
  // The worker stalls at the step file, having drained at most one batch of frames before.
  run.clock.hold();
  recording->record_step(0, "stall", {}, 1, 0);
  for (std::uint32_t seq = 0; seq < 5000; ++seq) recording->record_emf_frame(emf(seq));
  // Must come before `finalize`, which would otherwise wait for a worker that cannot move.
  run.clock.release();
  ASSERT_TRUE(recording->finalize(CalibrationRunStatus::Success));
  const auto manifest = run.manifest();
  EXPECT_EQ(manifest["status"], "partial");
  EXPECT_EQ(manifest["full_recording"]["complete"], false);
  const auto warnings = recording->recording_warnings();
  // However many frames were turned away, the warning appears a single time.
  EXPECT_EQ(std::ranges::count(warnings, once_warning_text(OnceWarning::FrameQueueFull)), 1);
}

TEST(CalibrationRecordingRun, AnExistingStepFileIsNeverOverwritten) {
  ScriptedRun run;
  auto recording = run.start();
  ASSERT_TRUE(recording);
  // The name is the one the recording derives from index 0 and "open_palm", so the step below
  // meets a file in its place. The inner block closes the stream, so the text is on disk before
  // the step is recorded.
  const fs::path taken = run.run_dir() / "steps/000-open_palm.mcap";
  { std::ofstream(taken) << "earlier"; }
  // With a static baseline and /tf messages present, the existing file is the only reason left for
  // the step to be incomplete.
  recording->record_transform_message(TransformTopic::TfStatic, transforms({{"index_1", "index_2"}}));
  const auto frames = run.pose(*recording, 1);
  recording->record_step(0, "open_palm", frames, 1, 0);
  ASSERT_TRUE(recording->finalize(CalibrationRunStatus::Cancelled));
  EXPECT_EQ(test::read_file(taken), "earlier");
  const auto manifest = run.manifest();
  // Unlike a success, a cancelled run keeps its status although a step is incomplete.
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["steps"][0]["complete"], false);
  EXPECT_EQ(manifest["warnings"][0],
            "failed to write calibration step open_palm: calibration step file already exists: " + taken.string());
  // The refused step must not leave its temporary file behind either.
  EXPECT_TRUE(test::temp_files(run.run_dir() / "steps").empty());
}

TEST(CalibrationRecordingRun, FinalizeFindsRoomBehindAFullControlQueue) {
  // The finalize waits its 5 s for the worker to get through a full queue of steps first, each synced several
  // times: on a disk that other processes keep busy those syncs alone outlast the limit.
  ScriptedRun run(memory_backed_dir());
  auto recording = run.start();
  ASSERT_TRUE(recording);
  run.clock.hold();  // the worker stalls at the first step, with the rest queued behind it
  // The stalled worker can hold one step and the queue at most its capacity, so all of these sends
  // would fit only if no place were kept back. At least one is therefore refused, which the
  // warning count below confirms.
  for (std::uint64_t i = 0; i < kControlQueueCapacity + 1; ++i) recording->record_step(i, "pose", {}, 1, 0);
  // Releasing from another thread lets `finalize` be called while the queue may still be full. The
  // thread is declared after `run`, so it is joined before the clock goes away.
  std::jthread releaser([&] { run.clock.release(); });
  const auto finalized = recording->finalize(CalibrationRunStatus::Success);
  ASSERT_TRUE(finalized) << finalized.error();
  const auto warnings = recording->recording_warnings();
  EXPECT_GE(std::ranges::count(warnings, "failed to queue calibration step pose: calibration recording control queue is full"), 1);
  const auto manifest = run.manifest();
  EXPECT_EQ(manifest["status"], "partial");
  // Each index is distinct, so this count shows that a refused step loses its file but not its
  // entry in the manifest.
  EXPECT_EQ(manifest["steps"].size(), kControlQueueCapacity + 1) << "the unqueued steps are recorded too";
}

TEST(BoundedQueue, TheReservedPlaceTakesOnlyReservedSends) {
  // Four places with one reserved: ordinary sends 0, 1 and 2 fit, the next is refused, and a
  // reserved send takes the fourth place. After that even a reserved send finds the queue full.
  BoundedQueue<int> queue(4, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.try_send(i));
  EXPECT_EQ(queue.try_send(3).error(), SendError::Full);
  EXPECT_TRUE(queue.try_send(3, true));
  EXPECT_EQ(queue.try_send(4, true).error(), SendError::Full);
  queue.close();
  // The queue is still full here, so Closed takes precedence over Full.
  EXPECT_EQ(queue.try_send(5, true).error(), SendError::Closed);
  // Closing refuses new items but keeps the queued ones, which leave in order of arrival. After
  // the 0 three remain, so the queue is closed but not empty.
  EXPECT_EQ(queue.try_receive(), 0);
  EXPECT_FALSE(queue.closed_and_empty());
}

TEST(CalibrationRecordingStart, PreparationErrorsLeaveTheExecutorWithoutARecording) {
  struct Case {
    const char* name;
    std::function<void(ScriptedRun&)> setup;
    std::string error;  // "{base}" stands for the base directory
  };
  const Case cases[] = {
      {"capital hand side", [](ScriptedRun& r) { r.request.handedness = "Left"; }, "invalid calibration handedness Left"},
      {"linked base",
       [](ScriptedRun& r) {
         // The link leads to a real directory, so only a check of the base path itself, without
         // following it, gives this error.
         fs::create_directory(r.tmp.path() / "real");
         fs::create_directory_symlink(r.tmp.path() / "real", r.tmp.path() / "runs");
       },
       "{base} is not a real directory"},
      {"run id taken 16 times",
       [](ScriptedRun& r) {
         // The clock stands still as well, so each draw gives the same run id, and the directory
         // made below already occupies it. The side must match that of the request, or the ids
         // would differ and the run would start.
         r.clock.fixed_uuid = "1f2e3d4c-0000-4000-8000-000000000000";
         fs::create_directories(*r.request.base_dir / calibration_run_id(SystemTime(nanoseconds(kStartNs)),
                                                                         RecordingSource::ZarnCli, "left",
                                                                         *r.clock.fixed_uuid));
       },
       "failed to allocate a unique calibration run id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new run for each case, so neither a changed request nor a prepared directory carries over
    // to the next.
    ScriptedRun run;
    c.setup(run);
    auto started = CalibrationRecording::start(run.request, run.cancel, clock_source(run.clock_owner));
    ASSERT_FALSE(started);
    std::string expected = c.error;
    // The 6 is the length of "{base}". The directory is known only once the run of this case
    // exists.
    if (auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, run.request.base_dir->string());
    EXPECT_EQ(started.error().message, expected);
    // Sets these failures apart from a start that the user cancelled.
    EXPECT_FALSE(started.error().cancelled);
  }
}

TEST(CalibrationRecordingStart, AStalledWorkerTimesOutAndACancelledRunStopsWaiting) {
  ScriptedRun run;
  run.clock.hold();  // the worker stalls drawing the run id
  std::promise<std::shared_ptr<RecordingShared>> worker_state;
  std::promise<void> ended;
  const auto before = steady_clock::now();
  // The injected worker runs the real one, but first passes out the shared state and afterwards
  // signals its end, neither of which the result of a failed start could give.
  auto timed_out = CalibrationRecording::start_with_worker(
      run.request, run.cancel, clock_source(run.clock_owner), nullptr,
      [&worker_state, &ended](CalibrationRecordingRequest request, std::shared_ptr<RecordingShared> shared,
                              RunIdSource ids) {
        worker_state.set_value(shared);
        calibration_recording_run(std::move(request), std::move(shared), std::move(ids));
        ended.set_value();
      });
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "calibration recording worker timed out after 5000 ms");
  // The clock was read before the call, so the difference covers the whole wait and cannot be
  // shorter than the limit.
  EXPECT_GE(steady_clock::now() - before, kWorkerReplyLimit);
  const auto stalled = worker_state.get_future().get();
  // On timing out the starter only sets this flag. The worker is still stalled and notices it once
  // it gets its UUID.
  EXPECT_TRUE(stalled->abandoned);
  run.clock.release();
  // Without this wait full.mcap could be missing merely because the worker had not got that far.
  ended.get_future().wait();
  // The worker still answers, although the starter has stopped listening.
  EXPECT_EQ(std::get<McapResult<>>(stalled->reply.poll()).error(), "calibration recording preparation was abandoned");
  EXPECT_FALSE(fs::exists(run.run_dir() / "full.mcap")) << "the abandoned worker stops before full.mcap";
  // Holding again keeps the second worker from becoming ready, so the cancellation is what ends
  // this start.
  run.clock.hold();

  run.cancel.cancel();
  auto cancelled = CalibrationRecording::start(run.request, run.cancel, clock_source(run.clock_owner));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().cancelled);
  run.clock.release();  // this worker sees the abandon flag too and ends on its own
}

TEST(CalibrationRecordingStart, AWorkerThatEndsInsteadOfTakingOverLeavesNoRecording) {
  ScriptedRun run;
  auto started = CalibrationRecording::start_with_worker(
      run.request, run.cancel, clock_source(run.clock_owner), nullptr,
      [](CalibrationRecordingRequest, std::shared_ptr<RecordingShared> shared, RunIdSource) {
        // Reports a successful preparation, so `start` goes on to the handover. The worker then
        // ends without taking it, which is a different failure from a preparation error or a
        // timeout.
        shared->reply.set({});
        (void)shared->handover.wait();
        end_recording_worker(*shared);
      });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "calibration recording worker stopped during handoff");
  EXPECT_FALSE(started.error().cancelled);
}

TEST(CalibrationRecordingStart, AnAbandonedWorkerWritesNoRecording) {
  ScriptedRun run;
  auto shared = std::make_shared<RecordingShared>();
  // The flag is set before the thread exists, so the outcome does not depend on timing. The clock
  // is not held, and the worker runs until its own check stops it.
  shared->abandoned = true;
  std::thread worker(calibration_recording_run, run.request, shared, clock_source(run.clock_owner));
  worker.join();
  auto reply = shared->reply.poll();
  ASSERT_TRUE(std::holds_alternative<McapResult<>>(reply));
  EXPECT_EQ(std::get<McapResult<>>(reply).error(), "calibration recording preparation was abandoned");
  EXPECT_FALSE(fs::exists(run.run_dir() / "full.mcap"));
  // The run directory and its first manifest are made before the worker gives up, and the manifest
  // stays as first published.
  EXPECT_EQ(run.manifest()["status"], "recording") << "an abandoned run records no failure either";
  EXPECT_TRUE(shared->worker_ended);
}

TEST(CalibrationRecordingKill, ARunKilledAtRandomMomentsLeavesReadableFiles) {
  TempDir tmp;
  std::mt19937 random(std::random_device{}());
  // The recorder sleeps 200 us after each of the 40 frames of a step, so a step takes at least 8
  // ms. Kills within 150 ms thus fall before the first step as well as after several.
  std::uniform_int_distribution<int> delay_us(0, 150'000);
  std::vector<fs::path> step_files, full_files;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // Each round gets its own base directory, so the first entry found below is the run of that
    // round.
    const fs::path base = tmp.path() / std::to_string(round);
    int out = -1;
    const pid_t pid = test::spawn_with_stdout(ZARN_CALIBRATION_RECORDER, base.string(), out);
    ASSERT_GT(pid, 0);
    char first = 0;
    const ssize_t got = ::read(out, &first, 1);
    std::this_thread::sleep_for(microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    // Checked only once the child is reaped and the pipe closed, as a failed assertion leaves the
    // test at once.
    ASSERT_EQ(got, 1) << "the recorder ended before its recording started";
    ASSERT_TRUE(WIFSIGNALED(status));

    const fs::path dir = fs::directory_iterator(base)->path();
    const auto manifest = nlohmann::json::parse(test::read_file(dir / "manifest.json"), nullptr, false);
    ASSERT_FALSE(manifest.is_discarded());
    // The recorder never finalizes, so the manifest must still have the status from the start.
    EXPECT_EQ(manifest["status"], "recording");
    for (const auto& entry : fs::directory_iterator(dir / "steps")) {
      // Takes only files with the final extension. They are read below without any repair, so a
      // step file must be whole as soon as it bears its name.
      if (entry.path().extension() == ".mcap") step_files.push_back(entry.path());
    }
    // Unlike the step files, full.mcap is open throughout the run and is cut off by the kill, so
    // it is recovered before the reader sees it.
    const auto recovered = recording::mcap::recover(dir / "full.mcap");
    ASSERT_TRUE(recovered) << recovered.error().message();
    full_files.push_back(dir / "full.mcap");
  }
  // Without a single step file the checks below would pass without having tested any.
  EXPECT_FALSE(step_files.empty()) << "no round reached a step";
  std::vector<fs::path> files = full_files;
  files.insert(files.end(), step_files.begin(), step_files.end());
  // All files are read in one call after the last round, and the reports come back in the order of
  // `files`.
  const auto reports = reader::read_many(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(reports[i].contains("error")) << files[i] << ": " << reports[i].dump();
    EXPECT_TRUE(reports[i]["problems"].empty()) << files[i];
  }
}

}  // namespace
}  // namespace zarn::sdk::calibration_recording
