#pragma once
// One device session around a command's work: connect (shared, label "cli", under the spinner), run the work on
// the SDK's handle, and disconnect whatever the work gave; a failed disconnect is only a warning.

#include <expected>
#include <functional>
#include <type_traits>

#include "commands/command.hpp"
#include "device/session.hpp"
#include "zarn/sdk/device/device.hpp"

namespace zarn::cli {

template <class F>
auto with_device(CommandEnv& env, const TargetArgs& target, F&& work)
    -> std::invoke_result_t<F, const sdk::Device&> {
  auto& manager = device_manager(env);
  auto device = device::connect_with_spinner({manager, env.output_mode}, target, "cli");
  if (!device) return std::unexpected(std::move(device.error()));
  const sdk::Device* sdk = (*device)->sdk();
  if (sdk == nullptr) {
    device::close_device_session(manager, std::move(*device));
    return std::unexpected(Error("the connected device has no SDK handle"));
  }
  auto result = std::forward<F>(work)(*sdk);
  device::close_device_session(manager, std::move(*device));
  return result;
}

}  // namespace zarn::cli
