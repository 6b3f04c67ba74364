#pragma once
// The stream-rate calls a device handle makes of the subscription hub, behind a small interface: the hub installs
// itself once it exists; without it a native-rate change has no requested rate to re-apply.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "zarn/sdk/error.hpp"

namespace zarn::sdk {

class StreamRateControl {
 public:
  virtual ~StreamRateControl() = default;
  // The rate requested on the topic's real subscription; none without a subscription or a requested rate.
  virtual std::expected<std::optional<std::uint16_t>, SdkError> get_stream_rate(std::string_view device,
                                                                               std::string_view topic) = 0;
  // Asks the device for the rate and records it; the rate the device applied.
  virtual std::expected<std::uint16_t, SdkError> set_stream_rate(std::string_view device, std::string_view topic,
                                                                 std::uint16_t hz) = 0;
};

// Replaces the process-wide control (null removes it).
void set_stream_rate_control(std::shared_ptr<StreamRateControl> control);
std::shared_ptr<StreamRateControl> stream_rate_control();

}  // namespace zarn::sdk
