#pragma once
// What hand_skeleton and tip_poses share: each hand_joint_angles message triggers one record from the device's
// FK snapshot of that message's frame (the latest one when that frame's is no longer kept). A trigger without a
// snapshot, or with the snapshot already used, is skipped; a snapshot that moved on by more than one frame is noted.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "algorithms/fk_snapshot_share.hpp"
#include "devices/handler_loop.hpp"

namespace zarn::sdk::glove {

class SnapshotTrigger {
 public:
  // `topic` is the handler's stream name ("hand_skeleton", "tip_poses"), which prefixes its records.
  SnapshotTrigger(std::string_view target, std::string topic, std::string serial,
                  std::shared_ptr<algorithms::FkSnapshotShare> share);

  // The snapshot the triggering hand_joint_angles message (its postcard bytes) emits from, or null.
  std::shared_ptr<const algorithms::FkSnapshot> next(std::span<const std::uint8_t> trigger);

  // The handler loop's texts for this topic.
  HandlerLoop loop() const;

 private:
  std::string_view target_;
  std::string topic_;
  std::string serial_;
  std::shared_ptr<algorithms::FkSnapshotShare> share_;
  std::optional<std::uint32_t> last_seq_;
  std::string lagged_text_, closed_text_;
};

// "r_wrist" for the right hand, else "l_wrist".
std::string snapshot_wrist_frame(bool is_right);

}  // namespace zarn::sdk::glove
