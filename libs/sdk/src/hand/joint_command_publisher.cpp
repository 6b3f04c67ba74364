/*
 * Checks joint commands and sends them as numbered frames over a stream. The factory function
 * opens the stream on a device and wraps it; publish then works until close drops it.
 */
#include "zarn/sdk/hand/joint_command_publisher.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "zarn/sdk/device/convenience.hpp"

namespace zarn::sdk {
namespace {

// "NaN", "inf", "-inf": the value as the message shows it.
std::string value_text(float v) {
  // Spelled out because fmt would print "nan".
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

}  // namespace

JointCommandPublisher::JointCommandPublisher(client::StreamPublisher publisher) : publisher_(std::move(publisher)) {}

// Validates all joints before taking a sequence number or sending, so a refused command leaves no
// gap in the numbering.
std::expected<void, HandError> JointCommandPublisher::publish(const JointCommands& joints) {
  for (std::size_t j = 0; j < joints.size(); ++j) {
    const std::pair<std::string_view, float> values[] = {
        {"position", joints[j].position}, {"velocity", joints[j].velocity}, {"effort", joints[j].effort}};
    for (const auto& [name, v] : values) {
      if (!std::isfinite(v)) {
        return std::unexpected(HandError::invalid_parameter(
            fmt::format("joint_command joints[{}].{} must be finite (no NaN/Infinity), got {}", j, name, value_text(v))));
      }
    }
  }
  // Empty after close(). Bad values are reported first, even on a closed publisher.
  if (!publisher_) return std::unexpected(HandError(SdkError::stream_closed()));
  // The number is taken before the send, so a failed publish still uses it up.
  core::schemas::JointCommandFrame frame{seq_->fetch_add(1), joints};
  if (auto ok = publisher_->publish(frame); !ok) return std::unexpected(HandError(SdkError(std::move(ok.error()))));
  return {};
}

void JointCommandPublisher::close() { publisher_.reset(); }

std::expected<JointCommandPublisher, SdkError> joint_command_publisher(const Device& device) {
  auto publisher = open_joint_command_publisher(device);
  if (!publisher) return std::unexpected(std::move(publisher.error()));
  return JointCommandPublisher(std::move(*publisher));
}

}  // namespace zarn::sdk
