#pragma once
// The executor of the operation "calibrate_imu_mount": for each selected finger and then the palm, it asks the
// wearer to rest and then to move, records the step's IMU and the EMF poses, solves the step's mounting on the
// blocking pool (three attempts at most), and once every step has succeeded stores the rotations and their meta
// for the current SDK user in one write. The result is the JSON text of the run's summary.
//
//   ScopedExecutorRow row("calibrate_imu_mount", calibrate_imu_mount_new);   // the registry's row holds it already
//
// Tests run it on streams and solvers of their own through run_imu_mount:
//
//   ImuMountIo io{.read_hand_side = [] { return std::string("right"); }, .store = store, .serial = "ZG1K0001",
//                 .open_stream = scripted_streams, .solve = stub_solver, .statistics = stub_statistics};
//   auto result = co_await run_imu_mount({params, token, hook}, std::move(io));

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "algorithms/kf_calib.hpp"
#include "execute/executors/calibrate_imu_mount/step_recorder.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/runtime/cancel.hpp"
#include "zarn/runtime/mpsc.hpp"
#include "zarn/runtime/task.hpp"
#include "zarn/sdk/execute/executor.hpp"
#include "zarn/sdk/params/store.hpp"

namespace zarn::sdk::calibrate_imu_mount {

// A stream of the step ended (closed, or its device gone).
struct StreamEnded {
  std::string topic;
  SdkError error;
};
using StepFrame = std::variant<core::schemas::ImuData, core::schemas::EmfPoseArray, StreamEnded>;

// Where a stream's forwarder puts its frames, until the attempt cancels `stop`.
struct StepFrameSink {
  rt::mpsc::Sender<StepFrame> frames;
  rt::CancellationToken stop;
};

using ImuMountSolve = std::function<algorithms::ImuMountJobResult(const algorithms::ImuMountJob&)>;

// What the run reads and writes besides its parameters: the glove's, or a test's.
struct ImuMountIo {
  // The glove's "hand_side"; it blocks, so the run calls it on the blocking pool.
  std::function<std::expected<std::string, SdkError>()> read_hand_side;
  SdkParamStorePtr store;
  std::string serial;
  // Subscribes to the topic and starts the forwarder that copies its frames into the sink (a StreamEnded last when
  // the stream ends) until the sink's token is cancelled.
  std::function<std::expected<rt::JoinHandle<void>, SdkError>(std::string_view topic, StepFrameSink sink)> open_stream;
  ImuMountSolve solve;
  ImuMountStatistics statistics;
};

struct ImuMountRunInputs {
  TypedFields params;
  rt::CancellationToken cancel;
  FeedbackHook feedback;
};

asio::awaitable<ExecuteResult> run_imu_mount(ImuMountRunInputs in, ImuMountIo io);

// The glove's own io: its "hand_side", store and serial number, its typed subscriptions, imu_mount_run_job and
// imu_mount_progress.
ImuMountIo device_imu_mount_io(const Device& device);

ExecuteRun calibrate_imu_mount_run(ExecutorContext ctx);
// The registry row's factory.
ExecuteRun calibrate_imu_mount_new(ExecutorContext ctx);

}  // namespace zarn::sdk::calibrate_imu_mount
