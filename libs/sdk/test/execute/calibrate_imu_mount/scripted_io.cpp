/*
 * Drives the mount calibration with made-up IMU and EMF frames and records what the run does with
 * them. The run subscribes through the stream opener built in io(), which files each sink under
 * "imu" or "emf"; when the feedback hook sees the run enter waiting_rest, it hands those sinks to
 * the script, which pushes one attempt's frames. Sinks, events and jobs are touched by the run's
 * threads and the test's, so one mutex guards them. SetUp has to come first, as it makes the
 * clock, runtime and store the others use.
 */
#include "execute/calibrate_imu_mount/scripted_io.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace zarn::sdk::calibrate_imu_mount::test {

Feed::Feed(StepFrameSink imu, StepFrameSink emf) : imu_(std::move(imu)), emf_(std::move(emf)) {}

void Feed::imu(double t, double w) {
  core::schemas::ImuData d;
  // Rounds instead of truncating: the second sample of a feed from 1.0 lies at 1.0078125 s and
  // becomes 1007813 us.
  d.header.timestamp_us = static_cast<std::uint64_t>(std::llround(t * 1e6));
  d.angular_velocity = {w, 0, 0};
  d.linear_acceleration = {0, 0, 9.81};
  (void)imu_.frames.try_send(StepFrame(std::move(d)));
}

void Feed::emf(double t) {
  core::schemas::EmfPoseArray f;
  f.header.timestamp_us = static_cast<std::uint64_t>(std::llround(t * 1e6));
  f.poses.resize(5);
  (void)emf_.frames.try_send(StepFrame(std::move(f)));
}

void Feed::samples(double from, double seconds, double w) {
  // The end is excluded, so back-to-back calls repeat no time: 10 s from 1.0 give 1280 samples,
  // the last at 1.0 + 1279/128, and 320 EMF frames. Times come from the index, so rounding does
  // not add up.
  const auto n = std::llround(seconds / kDt);
  for (long long i = 0; i < n; ++i) {
    imu(from + static_cast<double>(i) * kDt, w);
    if (i % 4 == 0) emf(from + static_cast<double>(i) * kDt);
  }
}

void Feed::end() { (void)imu_.frames.try_send(StepFrame(StreamEnded{"imu", SdkError::stream_closed()})); }

algorithms::MountMat3 turned(double angle) { return algorithms::axis_angle_rotation({0.2, -0.5, 0.8}, angle); }

ImuMountJobResult solved(const ImuMountJob& job) {
  if (const auto* f = std::get_if<algorithms::ImuMountFingerJob>(&job.kind)) {
    algorithms::ImuMountFingerResult r;
    // The + 1 keeps finger 0 away from a zero angle. Finger 1 gets 0.2 here and -0.4 below, so
    // swapped fingers or swapped rotations show up in a test.
    r.finger.r_dh_imu = turned(0.1 * static_cast<double>(f->finger + 1));
    r.rx.r_rx_imu = turned(-0.2 * static_cast<double>(f->finger + 1));
    r.finger.grav_y = 0.9;
    r.finger.sep_deg = 88;
    r.finger.grav_weak = true;
    r.rx.rx_n = 5'000'000'000ULL;  // saturates in the event
    r.rx.rx_n_kept = 1200;
    return r;
  }
  algorithms::PalmMountCalib p;
  p.rotation = turned(0.7);
  p.n_pairs = 640;
  p.n_kept = 600;
  p.used_per_finger = {160, 160, 160, 160};
  p.swept_deg = 812.5;
  return p;
}

algorithms::ImuMountProgress staged_progress(std::span<const ImuMountSample> s) {
  algorithms::ImuMountProgress p;
  // Also keeps back() and front() off an empty span.
  if (s.size() < 2) return p;
  const double elapsed = s.back().t - s.front().t;
  if (elapsed >= 3) p.phases.push_back({0, 0, 90});
  if (elapsed >= 6) p.phases.push_back({0, 0, 60});
  p.phase_count = p.phases.size();
  // After 8 s there are two phases, 2 s of trailing rest and a sweep capped at 500; after 4 s one
  // phase, no rest and 400.
  p.trailing_rest_s = std::max(0.0, elapsed - 6);
  p.swept_deg = std::min(500.0, 100 * elapsed);
  return p;
}

TypedFields params(std::initializer_list<std::pair<std::string, TypedValue>> list) {
  TypedFields out;
  for (const auto& [k, v] : list) out.insert_or_assign(k, v);
  return out;
}

ScriptedRun::ScriptedRun() : script([](Feed& f, const std::string&, int) { f.rest(1.0, 10.0); }) {}

ScriptedRun::~ScriptedRun() = default;

void ScriptedRun::SetUp() {
  clock_ = std::make_shared<rt::ManualClock>(kUtcUs);
  rt::RuntimeOptions options;
  options.workers = 2;
  options.clock = clock_;
  auto r = rt::Runtime::multi_thread(std::move(options));
  ASSERT_TRUE(r);
  rt_ = *r;
  store_ = param_store_new_empty(kSerial, kUser, 1);
}

void ScriptedRun::TearDown() { rt_->shutdown(10s); }

ImuMountIo ScriptedRun::io() {
  ImuMountIo io;
  io.read_hand_side = [this]() -> std::expected<std::string, SdkError> { return hand_side; };
  io.store = store_;
  io.serial = kSerial;
  io.open_stream = [this](std::string_view topic, StepFrameSink sink) -> std::expected<rt::JoinHandle<void>, SdkError> {
    if (open_failure && topic == *open_failure) return std::unexpected(SdkError::path_not_found(std::string(topic)));
    std::lock_guard lock(m_);
    topics_.emplace_back(topic);
    // Any topic but "emf_poses" counts as the IMU's. Opening a topic again replaces its sink, so
    // later frames go to the newest subscription.
    sinks_.insert_or_assign(topic == "emf_poses" ? "emf" : "imu", sink);
    // Stands in for the stream's task and ends when the sink's token is cancelled. The token is an
    // argument, not a capture: the coroutine frame keeps its parameters, while captures would die
    // with the temporary lambda.
    return rt::spawn([](rt::CancellationToken stop) -> asio::awaitable<void> { co_await stop.cancelled(); }(sink.stop));
  };
  io.solve = [this](const ImuMountJob& job) {
    {
      // The lock ends before the solver is called, so a stub may itself call jobs() or events().
      std::lock_guard lock(m_);
      jobs_.push_back(job);
    }
    return solve(job);
  };
  // Copied now, so a test must replace it before io(); solve, hand_side and open_failure are read
  // through this when the run calls.
  io.statistics = statistics;
  return io;
}

FeedbackHook ScriptedRun::hook() {
  return std::make_shared<const FeedbackFn>([this](ExecutorFeedback e) {
    const std::string state = typed_fields_get_string(e, "state").value_or("");
    std::unique_lock lock(m_);
    // Only the change into the state starts an attempt: waiting_rest, waiting_rest, recording,
    // waiting_rest calls the script twice, with attempts 1 and 2.
    const bool first = state == "waiting_rest" && previous_state_ != "waiting_rest";
    previous_state_ = state;
    events_.push_back(e);
    if (!first) return;
    ++attempts_;
    Feed feed(sinks_.at("imu"), sinks_.at("emf"));
    const int attempt = attempts_;
    // The script runs unlocked because events() and jobs() take this same non-recursive mutex.
    lock.unlock();
    if (script) script(feed, typed_fields_get_string(e, "step_name").value_or(""), attempt);
  });
}

ExecuteResult ScriptedRun::run(TypedFields p, const std::function<void()>& meanwhile) {
  auto h = rt::spawn(rt_, run_imu_mount(ImuMountRunInputs{std::move(p), token, hook()}, io()));
  if (meanwhile) meanwhile();
  auto r = h.join_blocking();
  EXPECT_TRUE(r);
  return r ? std::move(*r) : std::unexpected(SdkError::internal("the run was dropped"));
}

std::vector<ExecutorFeedback> ScriptedRun::events() {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<ExecutorFeedback> ScriptedRun::events_in(std::string_view state) {
  std::vector<ExecutorFeedback> out;
  for (auto& e : events()) {
    if (typed_fields_get_string(e, "state") == state) out.push_back(e);
  }
  return out;
}

std::vector<ImuMountJob> ScriptedRun::jobs() {
  std::lock_guard lock(m_);
  return jobs_;
}

bool ScriptedRun::run_is_waiting() {
  // Measured in real time, as the manual clock cannot time out a run that never sleeps.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (clock_->sleepers() > 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void expect_error(const ExecuteResult& r, std::uint32_t code, std::string_view message) {
  // Leaves this helper before error() is read on a result that holds a value; the calling test
  // goes on.
  ASSERT_FALSE(r) << r->summary;
  EXPECT_EQ(r.error().kind, SdkError::Kind::ExecuteError) << r.error().to_string();
  EXPECT_EQ(r.error().text, "calibrate_imu_mount");
  EXPECT_EQ(r.error().code, code) << r.error().to_string();
  EXPECT_EQ(r.error().detail, message);
}

}  // namespace zarn::sdk::calibrate_imu_mount::test
