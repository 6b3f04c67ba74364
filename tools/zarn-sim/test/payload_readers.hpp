#pragma once
// The tests' readers of payload types that the schema list does not declare yet, written from the field
// tables of each type (independently of the simulator's writers). decodes() prefers the host's schema codec:
// a schema id that the list declares is decoded, and re-encoded to the same bytes, through it; the readers
// here serve only the ids it does not know yet, so the checks move to the declared types as they land.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/common.hpp"

namespace zarn::sim::test {

using core::schemas::FrameHeader;

// Whether the bytes are exactly one value of the schema id's type; false for an id neither knows.
bool decodes(std::uint16_t schema_id, std::span<const std::uint8_t> bytes);
// Whether the host's schema list declares the id.
bool declared(std::uint16_t schema_id);

struct EmfRaw {
  FrameHeader header;
  std::vector<float> data;
};
struct EmfChannel {
  std::uint8_t channel_id = 0;
  std::array<float, 3> rx_coef{}, tx_coef{};
  std::array<float, 9> fixed_phase{};
};
struct Imu {
  FrameHeader header;
  std::array<double, 4> orientation{};  // x, y, z, w
  std::array<double, 9> orientation_covariance{};
  std::array<double, 3> angular_velocity{};
  std::array<double, 3> linear_acceleration{};
};
struct Tactile {
  FrameHeader header;
  std::vector<float> data;
};
struct Zones {
  FrameHeader header;
  std::array<std::vector<float>, 6> zones;
};
struct RealtimeEntry {
  std::uint8_t nid = 0;
  std::uint32_t status_word = 0;
  float position = 0, velocity = 0, effort = 0, current = 0, vbus = 0, temperature = 0;
  std::uint16_t error_code = 0;
};
struct Realtime {
  FrameHeader header;
  std::uint8_t num_joints = 0;
  std::vector<RealtimeEntry> joints;
};
struct HandStates {
  FrameHeader header;
  std::vector<double> position, velocity, effort;
};
struct RateEntry {
  std::string path;
  std::uint16_t native_hz = 0;
};

// Each reads one whole value; none when the bytes are not exactly one.
std::optional<EmfRaw> read_emf_raw(std::span<const std::uint8_t> b);           // 260
std::optional<std::vector<EmfChannel>> read_emf_calibration(std::span<const std::uint8_t> b);  // 266
std::optional<Imu> read_imu(std::span<const std::uint8_t> b);                  // 261
std::optional<Tactile> read_tactile(std::span<const std::uint8_t> b);          // 256
std::optional<Zones> read_zones(std::span<const std::uint8_t> b);              // 258
std::optional<Realtime> read_realtime(std::span<const std::uint8_t> b);        // 291
std::optional<HandStates> read_hand_states(std::span<const std::uint8_t> b);   // 529
std::optional<std::vector<RateEntry>> read_rate_capabilities(std::span<const std::uint8_t> b);  // 547

// The postcard form of a JointCommandFrame (315): seq, then 20 x (position, velocity, effort).
std::vector<std::uint8_t> joint_command_frame(std::uint32_t seq, std::span<const float, 20> positions);
// The postcard form of a HandJointCommand (530): seq, then the three lists (velocity and effort empty).
std::vector<std::uint8_t> hand_joint_command(std::uint32_t seq, std::span<const double> positions);

}  // namespace zarn::sim::test
