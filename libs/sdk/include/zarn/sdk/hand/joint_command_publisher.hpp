#pragma once
// A ZH2's "joint_command" stream as the hand control uses it: one command of the 20 joints per publish, each
// value checked before anything is sent, each command stamped with the publisher's own sequence number.
//
//   auto pub = joint_command_publisher(dev);
//   pub->publish(commands);   // commands[i]: joint i's position, velocity and effort
//   pub->close();             // the stream is cancelled on the device (also when the publisher goes away)

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "zarn/client/stream/publisher.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/hand_error.hpp"

namespace zarn::sdk {

using JointCommands = std::array<core::schemas::JointCommand, core::schemas::kJointSlots>;

class JointCommandPublisher {
 public:
  explicit JointCommandPublisher(client::StreamPublisher publisher);

  // Checks joint 0 first, position, velocity, effort within a joint: the first value that is not finite fails with
  // InvalidParameter "joint_command joints[3].velocity must be finite (no NaN/Infinity), got NaN" and nothing is
  // sent. A failed send is the SDK error. A closed publisher fails with StreamClosed.
  std::expected<void, HandError> publish(const JointCommands& joints);
  // Cancels the stream on the device; later publishes fail. Idempotent.
  void close();
  bool is_open() const { return publisher_.has_value(); }
  // The sequence number the next command carries.
  std::uint32_t next_sequence() const { return seq_->load(); }

 private:
  std::optional<client::StreamPublisher> publisher_;
  // Shared so that a moved publisher keeps counting where it was; taken in one atomic step per command.
  std::shared_ptr<std::atomic<std::uint32_t>> seq_ = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// Opens the hand's "joint_command" stream.
std::expected<JointCommandPublisher, SdkError> joint_command_publisher(const Device& device);

}  // namespace zarn::sdk
