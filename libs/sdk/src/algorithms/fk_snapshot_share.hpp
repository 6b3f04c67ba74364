#pragma once
// The FK snapshot share: per device the latest forward-kinematics result of the hand solver (joint frames, tip
// poses, finger confidences), published once per solved frame and read by the skeleton and fingertip streams.
// A snapshot is immutable and shared by pointer; a reader keeps what it took while newer ones are published.
// Snapshots are kept by frame number, the last kKept frames' worth, so that a reader behind the solver (a backlog
// being caught up, a thread the machine held back) still finds the snapshot of its own frame.
// The registry of shares lives as long as the process, so a reconnecting device finds its last snapshot.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "zarn/core/schemas/common.hpp"
#include "zarn/core/schemas/hand_pose.hpp"

namespace zarn::sdk::algorithms {

struct FkSnapshot {
  std::vector<core::schemas::Pose> tip_poses;             // thumb .. pinky
  std::vector<core::schemas::SkeletonJoint> joint_frames;  // "wrist", then four per finger; confidence unused
  std::uint64_t timestamp_us = 0;
  std::uint32_t seq = 0;
  std::array<double, 5> finger_confidence{};
};

class FkSnapshotShare {
 public:
  void publish(std::shared_ptr<const FkSnapshot> snapshot);
  [[nodiscard]] std::shared_ptr<const FkSnapshot> latest() const;
  // The kept snapshot of frame `seq`, or null.
  [[nodiscard]] std::shared_ptr<const FkSnapshot> of_seq(std::uint32_t seq) const;

  // About a second of frames at the glove's rate: a reader further behind than that is stalled, not slow.
  static constexpr std::size_t kKept = 256;

 private:
  mutable std::shared_mutex mu_;
  std::array<std::shared_ptr<const FkSnapshot>, kKept> kept_;
  std::optional<std::uint32_t> latest_;  // the frame number last published
};

// The device's share, created empty on first use.
std::shared_ptr<FkSnapshotShare> fk_snapshot_share_for(std::string_view serial);
void fk_snapshot_publish(FkSnapshotShare& share, std::shared_ptr<const FkSnapshot> snapshot);
// The held snapshot, or null.
std::shared_ptr<const FkSnapshot> fk_snapshot_latest(const FkSnapshotShare& share);
// The kept snapshot of frame `seq`, or null.
std::shared_ptr<const FkSnapshot> fk_snapshot_of_seq(const FkSnapshotShare& share, std::uint32_t seq);

}  // namespace zarn::sdk::algorithms
