// imu_data/<position>: the raw IMU samples with their orientation filled in by a complementary filter.
#include "devices/zarn_glove/handlers/factories.hpp"

#include "algorithms/imu_fusion.hpp"
#include "devices/handler_loop.hpp"

namespace zarn::sdk::glove {
namespace {

constexpr std::string_view kImuFusionHandlerTarget = "zarn_sdk::devices::zarn_glove::handlers::imu_fusion";
constexpr double kAlpha = 0.98;

}  // namespace

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> imu_data_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  // The filter carries its state from sample to sample, so it is made once per factory call and
  // shared with the step. Each started stream has its own and begins afresh.
  auto filter = std::make_shared<algorithms::ImuComplementaryFilter>(kAlpha);
  HandlerLoop loop{.target = kImuFusionHandlerTarget,
                   .lagged_text = "imu_data handler: lagged {} messages",
                   .closed_text = "imu_data handler: source closed",
                   .serial = store->serial(),
                   .lag_topic = "imu_data"};
  // A sample that does not decode is reported with this text and never reaches the filter. The
  // lambda wraps its result in an optional because a step may yield nothing; here every decoded
  // sample gives a record.
  auto step = typed_step<core::schemas::ImuData>(
      kImuFusionHandlerTarget, "imu_data handler: failed to deserialize ImuData: {}",
      [filter](const core::schemas::ImuData& s) { return std::optional(algorithms::fuse(*filter, s)); });
  inputs.clear();
  return start_handler_loop(runtime, std::move(upstream), kFrameStreamCapacity, std::move(step), std::move(loop));
}

}  // namespace zarn::sdk::glove
