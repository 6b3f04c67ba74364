#pragma once
// The example device's one virtual resource, `example`: the size of every payload of its `test_sub` stream, as a
// text. The smallest handler there is, it shows the handler contract end to end.

#include <cstddef>
#include <expected>
#include <span>

#include "zarn/core/schemas/common.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"

namespace zarn::sdk::example {

inline constexpr std::size_t kExampleCapacity = 16;

// "EXAMPLE: received {n} bytes" for a raw payload of n bytes (never decoded).
core::schemas::ExampleOutput example_output(std::span<const std::uint8_t> payload);

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> example_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime);

}  // namespace zarn::sdk::example
