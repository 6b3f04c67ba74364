#pragma once
// The tactile sensors of a fully equipped ZH2's fingertips: each describes its payload in metadata (a postcard
// FingertipSensorInfo with a JSON format text and a digest), which the hand serves in chunks through
// "fingertip_info_req" (SET finger and offset) and "fingertip_info_chunk" (GET the bytes from that offset on,
// empty after the end), and streams "fingertip/<finger>/data" frames laid out by that format. The forces follow
// the hand's closing. Switches make the device misbehave as a test needs.
//
//   auto sensors = fit_fingertip_sensors(model);   // before a host connects
//   (*sensors)->apply("replace=index");            // or the control line: fingertip replace=index

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/fingertip.hpp"
#include "zarn/sim/device_model.hpp"

namespace zarn::sim {

class FingertipSensors {
 public:
  explicit FingertipSensors(std::uint64_t seed);

  // One switch, as the control line and the command line write it:
  //   replace=<finger>        that finger's metadata changes (a new digest, which its frames then carry)
  //   wrong-echo=<n>|off      the n-th chunk reply of a read echoes offset 0
  //   total-off-by-one=on|off chunk replies state a total one byte above the metadata's length
  //   placement=on|off        off: the formats lose positions, point_rpy, base_xyz and base_rpy
  // "ok", or "error: " and what is wrong.
  std::string apply(std::string_view text);

  core::schemas::FingertipSensorInfo info(std::size_t finger) const;

  // The device side of the resources.
  core::StatusCode request(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> chunk_reply() const;
  std::vector<std::uint8_t> data(std::size_t finger, std::uint64_t device_us, double since_boot_s,
                                 std::uint32_t seq) const;

  static constexpr std::size_t kChunkSize = 200;

 private:
  std::string format_text(std::size_t finger) const;  // mu_ held

  mutable std::mutex mu_;
  std::uint64_t seed_;
  std::uint32_t generation_[5]{};
  std::optional<std::uint32_t> wrong_echo_;
  bool total_off_by_one_ = false;
  bool placement_ = true;
  std::uint8_t finger_ = 0;
  std::uint16_t offset_ = 0;
};

// Adds the resources and the topics, and puts the sensors over the model's live data.
std::expected<std::shared_ptr<FingertipSensors>, std::string> fit_fingertip_sensors(DeviceModel& model,
                                                                                    std::uint64_t seed = 1);
// The sensors fitted to this model, or null.
std::shared_ptr<FingertipSensors> fitted_fingertip_sensors(const DeviceModel& model);

}  // namespace zarn::sim
