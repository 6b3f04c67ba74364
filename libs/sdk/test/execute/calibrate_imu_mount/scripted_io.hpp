#pragma once
// The IMU-mount run on scripted streams: a runtime on a ManualClock, a store in a HOME of the test's own, and the
// glove's io replaced by the test's. Each attempt's frames come from `script`, called as the attempt's first event
// arrives (the run has subscribed by then); the solver and the statistics are stubs the test may replace.
//
//   script = [](Feed& f, const std::string& step, int attempt) { f.rest(1.0, 10.0); };
//   auto r = run(params({{"fingers", "index"}, {"palm", false}}));
//
// The bodies are in scripted_io.cpp, compiled once for the test files that share the fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "execute/executors/calibrate_imu_mount/errors.hpp"
#include "execute/executors/calibrate_imu_mount/run.hpp"
#include "params/support.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/runtime/time.hpp"

namespace zarn::sdk::calibrate_imu_mount::test {

using namespace std::chrono_literals;
using algorithms::ImuMountJob;
using algorithms::ImuMountJobResult;
using algorithms::ImuMountSample;

inline constexpr double kDt = 1.0 / 128;
inline const std::string kSerial = "ZG1K0042";
inline const std::string kUser = "tester";
inline constexpr std::uint64_t kUtcUs = 1'766'161'800'000'000;  // 2025-12-19T16:30:00Z

// The frames of one attempt, into the run's channel.
class Feed {
 public:
  Feed(StepFrameSink imu, StepFrameSink emf);
  void imu(double t, double w = 0);
  void emf(double t);
  // Samples at 128 Hz from `from` for `seconds`, an EMF frame with every fourth.
  void samples(double from, double seconds, double w);
  void rest(double from, double seconds) { samples(from, seconds, 0); }
  void move(double from, double seconds) { samples(from, seconds, 1.0); }
  void end();

 private:
  StepFrameSink imu_;
  StepFrameSink emf_;
};

algorithms::MountMat3 turned(double angle);

// A finger's or the palm's result with figures a test can recognise.
ImuMountJobResult solved(const ImuMountJob& job);

// A phase of 90° after 3 s of recording and one of 60° after 6 s, the time after that counted as trailing rest; the
// total swept angle (the palm's rule) grows 100° a second to 500°.
algorithms::ImuMountProgress staged_progress(std::span<const ImuMountSample> s);

TypedFields params(std::initializer_list<std::pair<std::string, TypedValue>> list);

class ScriptedRun : public sdk::test::HomeTest {
 protected:
  ScriptedRun();
  ~ScriptedRun() override;
  void SetUp() override;
  void TearDown() override;

  ImuMountIo io();
  FeedbackHook hook();

  // Runs the executor; `meanwhile` runs on the test's thread while it does.
  ExecuteResult run(TypedFields p, const std::function<void()>& meanwhile = {});

  std::vector<ExecutorFeedback> events();
  std::vector<ExecutorFeedback> events_in(std::string_view state);
  std::vector<ImuMountJob> jobs();
  // Waits until the run waits on its clock (it has taken every frame sent so far).
  bool run_is_waiting();

  std::function<void(Feed&, const std::string& step, int attempt)> script;  // by default 10 s of rest from 1 s
  std::function<ImuMountJobResult(const ImuMountJob&)> solve = solved;
  ImuMountStatistics statistics = staged_progress;
  std::expected<std::string, SdkError> hand_side = std::string("right");
  std::optional<std::string> open_failure;
  rt::CancellationToken token;

  std::shared_ptr<rt::ManualClock> clock_;
  rt::RuntimeHandle rt_;
  SdkParamStorePtr store_;

 private:
  std::mutex m_;
  std::map<std::string, StepFrameSink> sinks_;
  std::vector<std::string> topics_;
  std::vector<ExecutorFeedback> events_;
  std::vector<ImuMountJob> jobs_;
  std::string previous_state_;
  int attempts_ = 0;
};

void expect_error(const ExecuteResult& r, std::uint32_t code, std::string_view message);

}  // namespace zarn::sdk::calibrate_imu_mount::test
