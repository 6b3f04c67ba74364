// The FK snapshot share: empty until published, readers keep what they took, and publishers and readers on many
// threads at once (run under ThreadSanitizer with the sanitizer build).
#include "algorithms/fk_snapshot_share.hpp"
#include "devices/zarn_glove/handlers/snapshot_trigger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarn::sdk::algorithms {
namespace fk_snapshot_share_test {  // its own names in the unity unit it shares
namespace {

std::shared_ptr<const FkSnapshot> snapshot(std::uint32_t seq) {
  auto s = std::make_shared<FkSnapshot>();
  s->seq = seq;
  s->timestamp_us = 1000ull * seq;
  s->tip_poses.resize(5);
  s->joint_frames.resize(21);
  return s;
}

TEST(FkSnapshotShare, EmptyUntilPublishedAndReadersKeepTheirs) {
  auto share = fk_snapshot_share_for("ZG1SHARE1");
  EXPECT_EQ(fk_snapshot_latest(*share), nullptr);
  EXPECT_EQ(fk_snapshot_share_for("ZG1SHARE1"), share) << "one share per device";
  EXPECT_NE(fk_snapshot_share_for("ZG1SHARE2"), share);
  fk_snapshot_publish(*share, snapshot(1));
  auto held = fk_snapshot_latest(*share);
  fk_snapshot_publish(*share, snapshot(2));
  EXPECT_EQ(held->seq, 1u);
  EXPECT_EQ(held->joint_frames.size(), 21u);
  EXPECT_EQ(fk_snapshot_latest(*share)->seq, 2u);
}

TEST(FkSnapshotShare, ATriggerReadLateStillEmitsItsOwnFrame) {
  auto share = fk_snapshot_share_for("ZG1SHARE4");
  glove::SnapshotTrigger trigger("test", "hand_skeleton", "ZG1SHARE4", share);
  // A hand_joint_angles message's postcard bytes lead with its header's seq (one varint byte below 128).
  const auto angles_of = [](std::uint32_t seq) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(seq), 0}; };
  constexpr std::uint32_t kAhead = 100;
  for (std::uint32_t seq = 1; seq <= kAhead; ++seq) fk_snapshot_publish(*share, snapshot(seq));
  // The solver is a hundred frames ahead of the reader (a backlog it caught up): each trigger still gets its own
  // frame, then a repeat is skipped.
  for (std::uint32_t seq = 1; seq <= kAhead; ++seq) {
    auto snap = trigger.next(angles_of(seq));
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->seq, seq);
  }
  EXPECT_EQ(trigger.next(angles_of(kAhead)), nullptr);
  // A frame no longer kept falls back to the latest.
  const std::uint32_t last = kAhead + FkSnapshotShare::kKept + 2;
  for (std::uint32_t seq = kAhead + 1; seq <= last; ++seq) fk_snapshot_publish(*share, snapshot(seq));
  EXPECT_EQ(fk_snapshot_of_seq(*share, kAhead + 1), nullptr);
  EXPECT_EQ(fk_snapshot_of_seq(*share, last)->seq, last);
  auto snap = trigger.next(angles_of(kAhead + 1));
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->seq, last);
}

TEST(FkSnapshotShare, ConcurrentPublishersAndReaders) {
  auto share = fk_snapshot_share_for("ZG1SHARE3");
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint32_t i = 0; i < 2000; ++i) fk_snapshot_publish(*share, snapshot(2 * i + w));
    });
  }
  std::atomic<std::size_t> seen{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      // One last read after the publishers are done, so a reader the scheduler kept waiting still reads a snapshot.
      for (bool last = false; !last;) {
        last = stop.load();
        if (auto s = fk_snapshot_latest(*share)) {
          EXPECT_EQ(s->timestamp_us, 1000ull * s->seq);
          ++seen;
        }
        // New registrations while others read the registry.
        (void)fk_snapshot_share_for("ZG1SHARE3");
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(seen.load(), 0u);
}

}  // namespace
}  // namespace fk_snapshot_share_test
}  // namespace zarn::sdk::algorithms
