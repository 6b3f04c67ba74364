/*
 * Reports the size of each raw upstream payload as a text message, without looking at the bytes.
 * The factory only supplies the step and the log texts; receiving, sending and stopping are left
 * to the shared handler loop.
 */
#include "devices/example/example_handler.hpp"

#include <fmt/format.h>

#include "devices/handler_loop.hpp"

namespace zarn::sdk::example {
namespace {

constexpr std::string_view kTarget = "zarn_sdk::devices::example";

}  // namespace

core::schemas::ExampleOutput example_output(std::span<const std::uint8_t> payload) {
  return {fmt::format("EXAMPLE: received {} bytes", payload.size())};
}

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> example_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs, rt::RuntimeHandle runtime) {
  // The store may be null, in which case the loop runs without a serial number. Fields not named
  // here keep their defaults, so lags are counted and the task ends once a send fails.
  glove::HandlerLoop loop{.target = kTarget,
                          .lagged_text = "Example handler: lagged {} messages",
                          .closed_text = "Example handler: source closed",
                          .serial = store ? store->serial() : std::string(),
                          .lag_topic = "example"};
  // Encoding into a growable buffer cannot fail, so no frame is ever skipped for it.
  auto step = [](const std::vector<std::uint8_t>& bytes) -> std::optional<HubMessage> {
    return glove::encode_message(example_output(bytes));
  };
  return glove::start_handler_loop(runtime, std::move(upstream), kExampleCapacity, std::move(step), std::move(loop));
}

}  // namespace zarn::sdk::example
