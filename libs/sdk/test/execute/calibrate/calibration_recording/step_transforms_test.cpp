// How a completed pose cuts its transforms out of the buffers, the checks a written step runs on them, and the
// warning list's once-only texts.
#include <gtest/gtest.h>

#include <thread>

#include "execute/executors/calibrate/calibration_recording/transform_buffers.hpp"
#include "execute/executors/calibrate/calibration_recording/warnings.hpp"

namespace zarn::sdk::calibration_recording {
namespace {

using core::schemas::EmfPoseArray;
using core::schemas::FrameTransform;

// Builds a message with one transform per parent and child pair. The cuts below go by the receive
// time, so the transforms' own timestamps stay 0, and the JSON is a bare filler.
CapturedTransforms message(std::uint64_t at, std::vector<std::pair<std::string, std::string>> edges) {
  CapturedTransforms m{.received_ns = at, .transforms = {}, .json = {}};
  for (auto& [parent, child] : edges) {
    m.transforms.transforms.push_back(FrameTransform{.timestamp_us = 0, .parent_frame_id = parent, .child_frame_id = child, .translation = {}, .rotation = {}});
  }
  m.json = "{}";
  return m;
}

// Reduces messages to their receive times in order, so one comparison shows which messages were
// taken and how they are sorted.
std::vector<std::uint64_t> times(const std::vector<CapturedTransforms>& messages) {
  std::vector<std::uint64_t> out;
  for (const auto& m : messages) out.push_back(m.received_ns);
  return out;
}

EmfPoseArray frame(std::uint32_t seq) {
  EmfPoseArray f;
  f.header.seq = seq;
  f.header.timestamp_us = seq * 1000;
  return f;
}

TEST(StepWindow, SpansTheQueuedFramesAndIsNowWithoutAny) {
  // Receive times are recorded out of order on purpose: the window runs from the smallest to the
  // largest, 300 to 900, and not from the first frame's 500. Frame 7 was never recorded and does
  // not affect it.
  EmfReceiveTimes received;
  received.record(frame(1), 500);
  received.record(frame(2), 300);
  received.record(frame(3), 900);
  const std::vector frames{frame(1), frame(2), frame(3), frame(7)};
  const auto window = step_window(frames, received, 5000);
  EXPECT_EQ(window.start_ns, 300u);
  EXPECT_EQ(window.end_ns, 900u);

  // With no recorded time to go by, the window shrinks to the single instant passed in as now.
  const std::vector never_queued{frame(8), frame(9)};
  const auto now = step_window(never_queued, received, 5000);
  EXPECT_EQ(now.start_ns, 5000u);
  EXPECT_EQ(now.end_ns, 5000u);
}

TEST(StepTransforms, TakesTheWindowAndFoldsStaticEdgesAtItsStartIntoTheBaseline) {
  TransformBuffers buffers;
  // Both ends of the window 100 to 200 belong to it. The message at 50 is dropped, those at 100,
  // 150 and 200 are taken, and 250 waits for a later step.
  for (std::uint64_t at : {50, 100, 150, 200, 250}) buffers.tf.push_back(message(at, {{"wrist", "index_1"}}));
  buffers.tf_static.push_back(message(40, {{"hand", "wrist"}}));
  buffers.tf_static.push_back(message(100, {{"hand", "wrist"}, {"wrist", "index_0"}}));  // at the start: baseline
  buffers.tf_static.push_back(message(200, {{"index_0", "index_1"}}));                   // at the end: taken
  buffers.tf_static.push_back(message(260, {{"index_1", "index_2"}}));                   // after: stays queued

  // The static messages at 40 and 100 become one snapshot placed ahead of the one taken at 200.
  // The hand to wrist edge occurs in both but counts once, which leaves two edges, and the
  // snapshot is stamped 100, the later of the two times.
  const auto step = cut_step_transforms(buffers, {100, 200});
  EXPECT_EQ(times(step.tf), (std::vector<std::uint64_t>{100, 150, 200}));
  ASSERT_EQ(times(step.tf_static), (std::vector<std::uint64_t>{100, 200}))
      << "the snapshot carries the latest receive time of the baseline";
  EXPECT_EQ(step.tf_static.front().transforms.transforms.size(), 2u) << "one transform per edge";
  EXPECT_EQ(times({buffers.tf.begin(), buffers.tf.end()}), (std::vector<std::uint64_t>{250}));
  EXPECT_EQ(times({buffers.tf_static.begin(), buffers.tf_static.end()}), (std::vector<std::uint64_t>{260}));
  EXPECT_EQ(buffers.baseline.size(), 3u) << "what the window took is folded in too";
  // The edge taken at 200 keeps its own receive time in the baseline, so a later snapshot can be
  // stamped correctly.
  EXPECT_EQ(buffers.baseline.at({"index_0", "index_1"}).received_ns, 200u);

  // The second cut shows what the first left behind. The message at 250 lies before this window
  // and is dropped; the static one at 260 joins the three baseline edges, making a snapshot of
  // four stamped 260.
  const auto at_now = cut_step_transforms(buffers, {5000, 5000});
  EXPECT_TRUE(at_now.tf.empty()) << "nothing arrived at exactly that time";
  EXPECT_EQ(times(at_now.tf_static), (std::vector<std::uint64_t>{260}))
      << "a static message before the start is folded into the snapshot, not taken";
  EXPECT_EQ(at_now.tf_static.front().transforms.transforms.size(), 4u);
}

TEST(StepTransforms, NoBaselineNoSnapshot) {
  TransformBuffers buffers;
  // The message arrives after the window's start, so the baseline is empty at that point and no
  // empty snapshot is put in front of it.
  buffers.tf_static.push_back(message(150, {{"hand", "wrist"}}));
  const auto step = cut_step_transforms(buffers, {100, 200});
  EXPECT_EQ(times(step.tf_static), (std::vector<std::uint64_t>{150}));
}

TEST(StepTransformChecks, EachProblemHasItsText) {
  const std::vector<CapturedTransforms> none;
  // A child frame in these messages needs a static edge starting from it. The children are thumb_1
  // and index_1; the latter appears under two parents but must be named once.
  const std::vector tf{message(150, {{"wrist", "thumb_1"}, {"wrist", "index_1"}}), message(160, {{"a", "index_1"}})};
  const std::vector tf_empty{message(150, {})};
  const std::vector baseline{message(100, {{"hand", "wrist"}, {"index_1", "index_2"}})};
  const std::vector baseline_empty{message(100, {})};
  const std::vector late_only{message(150, {{"thumb_1", "thumb_2"}})};
  // The two message lists are references. The temporary vector in the first case is bound to one
  // by brace initialization, so it lives as long as the cases array.
  struct Case {
    const char* name;
    const std::vector<CapturedTransforms>& tf;
    const std::vector<CapturedTransforms>& tf_static;
    std::vector<std::string> problems;
  };
  // The missing roots are expected in sorted order, index_1 before thumb_1, though the messages
  // hold them the other way round. Where the messages have no edges there is no child to look for,
  // so no missing root is reported.
  const Case cases[] = {
      {"whole", tf, std::vector{baseline[0], message(100, {{"thumb_1", "thumb_2"}})}, {}},
      {"missing", tf, baseline, {"calibration step p is missing /tf_static edges rooted at: thumb_1"}},
      {"no tf", none, baseline, {"calibration step p has no /tf messages in its effective frame window"}},
      {"empty tf", tf_empty, baseline, {"calibration step p has no transform edges in its /tf messages"}},
      {"no static", tf, none,
       {"calibration step p has no /tf_static baseline",
        "calibration step p is missing /tf_static edges rooted at: index_1, thumb_1"}},
      {"empty static", tf_empty, baseline_empty,
       {"calibration step p has no transform edges in its /tf messages",
        "calibration step p has no transform edges in its /tf_static baseline"}},
      {"window static is no baseline", tf, late_only,
       {"calibration step p has no transform edges in its /tf_static baseline",
        "calibration step p is missing /tf_static edges rooted at: index_1, thumb_1"}},
  };
  for (const auto& c : cases) {
    // The last argument is the window's start. A static message received by 100 counts as
    // baseline; the late one at 150 does not, so its edge from thumb_1 does not clear that root.
    EXPECT_EQ(step_transform_problems("p", c.tf, c.tf_static, 100), c.problems) << c.name;
  }
}

TEST(RecordingWarnings, ConcurrentProducersAddTheOnceTextOnce) {
  RecordingWarnings warnings;
  // The threads are declared after the warnings they write to, so they are joined before the
  // warnings are destroyed even if the test leaves early.
  std::vector<std::jthread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) warnings.warn_once_incomplete(OnceWarning::FrameQueueFull);
    });
  }
  // Destroying a jthread joins it, so all 8000 calls have ended before the list is read.
  producers.clear();
  EXPECT_EQ(warnings.list(), std::vector<std::string>{"calibration recording frame queue is full; full.mcap is incomplete"});
  EXPECT_TRUE(warnings.incomplete());
}

TEST(RecordingWarnings, DistinctInOrderAndOnlyIncompleteOnesMarkTheRecording) {
  RecordingWarnings warnings;
  // The list keeps the order of first arrival, "b" then "a", and a repeat changes neither order
  // nor length.
  warnings.warn("b");
  warnings.warn("a");
  warnings.warn("b");
  EXPECT_FALSE(warnings.incomplete());
  // The text is already listed, so the list stays the same, yet the flag must still be set: it
  // cannot depend on whether the text was new.
  warnings.warn_incomplete("a");
  EXPECT_EQ(warnings.list(), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(warnings.incomplete()) << "a repeated text still marks the recording";
}

}  // namespace
}  // namespace zarn::sdk::calibration_recording
