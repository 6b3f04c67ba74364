// The recording stream against a memory sink and an instrumented one: what each log call delivers,
// timelines, layout transmissions, the batcher's limits, flushing and the in-flight bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

#include "fixtures.hpp"
#include "zarn/runtime/time.hpp"
#include "zarn/velna/format.hpp"
#include "zarn/velna/ids.hpp"
#include "zarn/velna/layout.hpp"
#include "zarn/velna/store.hpp"
#include "zarn/velna/stream.hpp"

namespace zarn::velna {
namespace {

using namespace std::chrono_literals;

// With the default never() batcher nothing is due by age or size, so a test decides by its flush
// when the sink gets the messages.
RecordingStream open_memory(const std::shared_ptr<MemorySink>& sink, BatcherConfig config = BatcherConfig::never()) {
  auto s = RecordingStreamBuilder("Zarn Hand 2 SN-7").batcher(config).open(sink);
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Everything delivered after the recording's own first message.
std::vector<Message> delivered(RecordingStream& s, MemorySink& sink) {
  // The flush has to come before take(): until then the messages may still be pending in the
  // batcher and the sink would look empty.
  EXPECT_TRUE(s.flush());
  auto all = sink.take();
  EXPECT_TRUE(all);
  EXPECT_FALSE(all->empty());
  // The recording message is checked and then removed, so index 0 in a test's result is its own
  // first log call.
  EXPECT_EQ(all->front().kind, MessageKind::Recording);
  all->erase(all->begin());
  return *all;
}

TEST(VelnaStream, FirstMessageNamesTheApplicationAndARandomRecordingId) {
  auto sink = std::make_shared<MemorySink>();
  auto a = open_memory(sink);
  ASSERT_TRUE(a.flush());
  auto msgs = sink->take().value();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, MessageKind::Recording);
  EXPECT_EQ(msgs[0].application_id, "Zarn Hand 2 SN-7");
  EXPECT_EQ(msgs[0].recording_id, a.recording_id());
  // Version 4, variant 10xx.
  ASSERT_EQ(a.recording_id().size(), 36u);
  // In the 8-4-4-4-12 text form the third group starts at index 8 + 1 + 4 + 1 = 14, and its first
  // digit is the version. The fourth group starts at 14 + 4 + 1 = 19; top bits 10 leave only 8, 9,
  // a or b there, in lower case.
  EXPECT_EQ(a.recording_id()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.recording_id()[19]), std::string::npos);
  EXPECT_NE(open_memory(sink).recording_id(), a.recording_id());
  // An id given to the builder is taken as it stands and need not have the form of a UUID.
  auto given = RecordingStreamBuilder("x").recording_id("zarn_viz_blueprint_capture").open(sink);
  EXPECT_EQ(given->recording_id(), "zarn_viz_blueprint_capture");
}

// Each record, static and timed, arrives as one message at its entity with exactly its components.
TEST(VelnaStream, EveryRecordArrivesAsOneMessageStaticOrAtTheStreamTime) {
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  // 1 s and 500'000'000 ns are one value, 1'500'000'000 ns, which is what the time point below
  // must hold.
  ASSERT_TRUE(s.set_time_duration("sensor_time", 1, 500'000'000));
  ASSERT_TRUE(s.set_time_timestamp_ns("device_time", 1'700'000'000'000'000'000));
  const auto records = test::every_record();
  for (const auto& r : records) {
    // Static first, then timed: record i therefore arrives as messages 2i and 2i + 1, which is how
    // the loop below finds them with k = 0 and k = 1.
    ASSERT_TRUE(s.log_components("e/" + r.name, true, r.components));
    ASSERT_TRUE(s.log_components("e/" + r.name, false, r.components));
  }
  auto msgs = delivered(s, *sink);
  ASSERT_EQ(msgs.size(), 2 * records.size());
  const std::vector<TimePoint> now = {{"sensor_time", TimelineKind::Duration, 1'500'000'000},
                                      {"device_time", TimelineKind::Timestamp, 1'700'000'000'000'000'000}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].name);
    for (std::size_t k = 0; k < 2; ++k) {
      const Message& m = msgs[2 * i + k];
      EXPECT_EQ(m.kind, MessageKind::Data);
      EXPECT_EQ(m.entity_path, "e/" + records[i].name);
      EXPECT_EQ(m.is_static, k == 0);
      // Both timelines are set before the first log, so the empty list for k = 0 shows that static
      // data leaves the times out, not that there were none to carry.
      EXPECT_EQ(m.times, k == 0 ? std::vector<TimePoint>{} : now);
      // An ASSERT and not an EXPECT, because the loop below indexes both component lists by the
      // same c.
      ASSERT_EQ(m.components.size(), records[i].components.size());
      for (std::size_t c = 0; c < m.components.size(); ++c) {
        EXPECT_EQ(m.components[c].name, records[i].components[c].name);
        EXPECT_EQ(m.components[c].shape, records[i].components[c].shape);
        EXPECT_EQ(m.components[c].bytes, records[i].components[c].bytes);
        EXPECT_EQ(m.components[c].texts, records[i].components[c].texts);
      }
    }
  }
}

// The values the viewers rely on, as the page reads them.
TEST(VelnaStream, RecordValuesAsThePageReadsThem) {
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  ASSERT_TRUE(s.set_time_timestamp_ns("device_time", 42));
  ASSERT_TRUE(s.log_static("world", ViewCoordinates::right_forward_up()));
  ASSERT_TRUE(s.log("world/waist/l_wrist/hand/tactile", Points3D{{{1, 2, 3}}, {{13, 8, 135, 255}}, {-3}, {}, false, true},
                    Tensor{{1, 4}, {"point", "x_y_z_pressure"}, {1, 2, 3, 0.5f}}));
  // 31 × 24 pixels of 4 bytes each are 2976 bytes.
  std::vector<std::uint8_t> px(2976, 7);
  ASSERT_TRUE(s.log("tactile/display/raw", Image{31, 24, px, true}));
  ASSERT_TRUE(s.log_static("viz/hand/model/visual_00", Asset3D{{1, 2, 3}, "model/stl", Color{144, 144, 144, 255}}));
  auto msgs = delivered(s, *sink);
  ASSERT_EQ(msgs.size(), 4u);
  const std::vector<std::uint8_t> rfu = {std::uint8_t(AxisDirection::Right), std::uint8_t(AxisDirection::Forward), std::uint8_t(AxisDirection::Up)};
  EXPECT_EQ(msgs[0].component("ViewCoordinates.xyz")->values<std::uint8_t>(), rfu);
  const Message& points = msgs[1];
  EXPECT_EQ(points.component("Points3D.positions")->shape, (std::vector<std::uint64_t>{1, 3}));
  // The negative radius must come through unchanged, neither clamped nor made positive.
  EXPECT_EQ(points.component("Points3D.radii")->values<float>(), std::vector<float>{-3});
  EXPECT_EQ(points.component("Points3D.colors")->colors(), (std::vector<Color>{Color{13, 8, 135, 255}}));
  EXPECT_EQ(points.component("Points3D.colors")->bytes, (std::vector<std::uint8_t>{13, 8, 135, 255}));
  EXPECT_EQ(points.component("Points3D.show_labels")->bools(), std::vector<bool>{false});
  EXPECT_EQ(points.component("Tensor.dimension_names")->texts, (std::vector<std::string>{"point", "x_y_z_pressure"}));
  EXPECT_EQ(points.component("Tensor.data")->shape, (std::vector<std::uint64_t>{1, 4}));
  const Message& image = msgs[2];
  // The shape turns round the order given to Image: {31, 24} becomes {24, 31, 4}, with the four
  // bytes of a pixel as the last, fastest running dimension.
  EXPECT_EQ(image.component("Image.rgba")->shape, (std::vector<std::uint64_t>{24, 31, 4}));
  EXPECT_EQ(image.component("Image.rgba")->bytes.size(), 2976u);
  EXPECT_TRUE(image.component("Image.nearest_filter")->bools().at(0));
  EXPECT_EQ(msgs[3].component("Asset3D.media_type")->texts, std::vector<std::string>{"model/stl"});
}

// The largest i64 is 9'223'372'036'854'775'807, so 9'223'372'036 s and 854'775'807 ns reach it
// exactly and one nanosecond more must saturate. With 9'223'372'037 s the seconds alone are too
// many. For the largest u64 the product with 10^9 would wrap in 64 bits to 2^64 - 10^9, or -10^9
// read as signed, so a check made on the product comes too late.
TEST(VelnaStream, DurationsAreSecondsAndNanosecondsSaturatingAtTheLargestI64) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
    std::int64_t ns;
  };
  const Case cases[] = {
      {1, 500'000'000, 1'500'000'000},
      {0, 999'999'999, 999'999'999},
      {9'223'372'036, 854'775'807, kMax},
      {9'223'372'036, 854'775'808, kMax},
      {9'223'372'037, 0, kMax},
      {std::numeric_limits<std::uint64_t>::max(), 0, kMax},
      {std::numeric_limits<std::uint64_t>::max(), 999'999'999, kMax},
  };
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  // Every case overwrites the same timeline and logs at once. The log carries the value current at
  // that moment, so message i belongs to case i although all of them are delivered together at the
  // end.
  for (const auto& c : cases) {
    ASSERT_TRUE(s.set_time_duration("sensor_time", c.seconds, c.nanos));
    ASSERT_TRUE(s.log("viz/hand/resultants", Scalars{{1}}));
  }
  auto msgs = delivered(s, *sink);
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    ASSERT_EQ(msgs[i].times.size(), 1u);
    EXPECT_EQ(msgs[i].times[0].value, cases[i].ns) << cases[i].seconds << " s " << cases[i].nanos << " ns";
    EXPECT_EQ(msgs[i].times[0].kind, TimelineKind::Duration);
  }
}

TEST(VelnaStream, AnEmptyTimelineNameIsRefusedAndChangesNothing) {
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  ASSERT_TRUE(s.set_time_duration_ns("sensor_time", 5));
  // All three setters have run before the loop body sees the first result, because the braced list
  // is built first.
  for (auto r : {s.set_time_duration("", 1, 0), s.set_time_duration_ns("", 1), s.set_time_timestamp_ns("", 1)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::EmptyTimelineName);
    EXPECT_NE(r.error().message().find("must not be empty"), std::string::npos);
  }
  ASSERT_TRUE(s.log("e", Scalars{{1}}));
  auto msgs = delivered(s, *sink);
  // The value 5 set beforehand is still the only time point: the refused calls neither changed it
  // nor added a timeline with an empty name.
  EXPECT_EQ(msgs.at(0).times, (std::vector<TimePoint>{{"sensor_time", TimelineKind::Duration, 5}}));
}

// device_time is set to 10, then sensor_time to 20, then device_time to 30. The timed log must
// carry device_time = 30 first and sensor_time = 20 second: setting a timeline again replaces its
// value in place and does not move it to the end. The vectors are compared element by element, so
// the order counts.
TEST(VelnaStream, ATimedLogCarriesTheLatestValueOfEveryTimelineInTheOrderFirstSet) {
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  ASSERT_TRUE(s.log("e", Scalars{{0}}));  // no timeline set yet: no time points
  ASSERT_TRUE(s.set_time_timestamp_ns("device_time", 10));
  ASSERT_TRUE(s.set_time_duration_ns("sensor_time", 20));
  ASSERT_TRUE(s.set_time_timestamp_ns("device_time", 30));
  ASSERT_TRUE(s.log("e", Scalars{{1}}));
  ASSERT_TRUE(s.log_static("e", Scalars{{2}}));
  auto msgs = delivered(s, *sink);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_TRUE(msgs[0].times.empty());
  EXPECT_EQ(msgs[1].times, (std::vector<TimePoint>{{"device_time", TimelineKind::Timestamp, 30}, {"sensor_time", TimelineKind::Duration, 20}}));
  EXPECT_TRUE(msgs[2].is_static);
  EXPECT_TRUE(msgs[2].times.empty());
}

TEST(VelnaStream, ALaterStaticValueReplacesTheEarlierOneComponentByComponent) {
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  ASSERT_TRUE(s.log_static("world/waist/l_wrist/l_hand_emf_tx", Transform3D{Vec3{1, 0, 0}, Quat{0, 0, 0, 1}, std::nullopt}));
  // This record has a translation but no quaternion, so only the translation is replaced; the
  // quaternion found at the end must still come from the first record.
  ASSERT_TRUE(s.log_static("world/waist/l_wrist/l_hand_emf_tx", Transform3D{Vec3{2, 0, 0}, std::nullopt, std::nullopt}));
  ASSERT_TRUE(s.log("world/waist/l_wrist/l_hand_emf_tx", Transform3D{Vec3{9, 9, 9}, std::nullopt, std::nullopt}));  // timed: not static
  StaticStore store;
  // The messages are applied in the order of delivery, on which "later replaces earlier" depends.
  // The timed {9, 9, 9} is applied last and must leave the static translation at {2, 0, 0}.
  for (const auto& m : delivered(s, *sink)) store.apply(m);
  EXPECT_EQ(store.find("world/waist/l_wrist/l_hand_emf_tx", "Transform3D.translation")->values<float>(), (std::vector<float>{2, 0, 0}));
  EXPECT_EQ(store.find("world/waist/l_wrist/l_hand_emf_tx", "Transform3D.quaternion")->values<float>(), (std::vector<float>{0, 0, 0, 1}));
}

// Cone topology once, statically; vertex data per frame on the same entity, without indices.
TEST(VelnaStream, APartialMeshCarriesOnlyTheFieldsGiven) {
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  Mesh3D topology;
  // The highest index is 33, so the triangles fit the 34 vertices logged separately below. Two
  // triangles of three indices give the shape {2, 3} and six values in a row.
  topology.triangle_indices = std::vector<std::array<std::uint32_t, 3>>{{0, 1, 16}, {33, 18, 17}};
  Mesh3D vertices;
  vertices.vertex_positions = std::vector<Vec3>(34, Vec3{0, 0, 1});
  vertices.vertex_normals = std::vector<Vec3>(34, Vec3{0, 0, -1});
  vertices.vertex_colors = std::vector<Color>(34, Color{34, 197, 94, 255});
  ASSERT_TRUE(s.log_static("viz/hand/tactile/thumb", topology));
  ASSERT_TRUE(s.set_time_duration_ns("sensor_time", 1));
  ASSERT_TRUE(s.log("viz/hand/tactile/thumb", vertices));
  auto msgs = delivered(s, *sink);
  ASSERT_EQ(msgs.size(), 2u);
  ASSERT_EQ(msgs[0].components.size(), 1u);
  EXPECT_EQ(msgs[0].components[0].values<std::uint32_t>(), (std::vector<std::uint32_t>{0, 1, 16, 33, 18, 17}));
  EXPECT_EQ(msgs[0].components[0].shape, (std::vector<std::uint64_t>{2, 3}));
  // An unset field has to be missing altogether and not sent as an empty column, so that the
  // message says nothing about the indices logged statically before.
  EXPECT_FALSE(msgs[1].component("Mesh3D.triangle_indices"));
  EXPECT_EQ(msgs[1].component("Mesh3D.vertex_positions")->shape, (std::vector<std::uint64_t>{34, 3}));
  EXPECT_EQ(msgs[1].component("Mesh3D.vertex_colors")->shape, (std::vector<std::uint64_t>{34, 4}));
}

TEST(VelnaStream, TransformChunksAreOneMessageOfRowsWithOrWithoutATimeColumn) {
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  // Each row gives one entry to every column: two rows make two parent frames, two child frames
  // and 2 × 4 = 8 quaternion values, row after row.
  const std::vector<TransformRow> rows = {{{0, 0, 0}, {1, 0, 0, 0}, "tf#/viz/hand", "base_link"}, {{0.1f, 0, 0}, {0, 0, 0, 1}, "base_link", "thumb_1"}};
  ASSERT_TRUE(s.send_chunk(transform_chunk("viz/hand/model/static_transforms", rows, std::nullopt)));
  ASSERT_TRUE(s.send_chunk(transform_chunk("viz/hand/transforms", rows, TimeColumn{"sensor_time", TimelineKind::Duration, {7, 7}})));
  // A time column needs one time for each row, and here one time meets two rows. The count of two
  // messages below also shows that nothing of the refused chunk was queued.
  auto bad = s.send_chunk(transform_chunk("viz/hand/transforms", rows, TimeColumn{"sensor_time", TimelineKind::Duration, {7}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidMessage);
  auto msgs = delivered(s, *sink);
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.kind, MessageKind::Chunk);
    EXPECT_EQ(m.rows, 2u);
    EXPECT_EQ(m.component("Transform3D.parent_frame")->texts, (std::vector<std::string>{"tf#/viz/hand", "base_link"}));
    EXPECT_EQ(m.component("Transform3D.child_frame")->texts, (std::vector<std::string>{"base_link", "thumb_1"}));
    EXPECT_EQ(m.component("Transform3D.quaternion")->values<float>(), (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 1}));
  }
  EXPECT_FALSE(msgs[0].time_column);
  EXPECT_EQ(msgs[1].time_column, (TimeColumn{"sensor_time", TimelineKind::Duration, {7, 7}}));
}

TEST(VelnaStream, ALayoutGoesAsOneTransmissionWithTheActivationLast) {
  auto sink = std::make_shared<MemorySink>();
  auto s = open_memory(sink);
  LayoutStream layout(s.application_id());
  const std::string view = view_path(random_uuid());
  ASSERT_TRUE(layout.log(view, ViewRecord{"3D", "Zarn Glove", "world"}));
  ASSERT_TRUE(layout.log(override_path(view, "world/waist/l_wrist/hand/tactile"), EntityBehavior{false}));
  // Logged after the layout records but delivered before them: those stay in the LayoutStream
  // until send_layout, so they take their place in the stream at that call and not when they were
  // recorded.
  ASSERT_TRUE(s.log_static("world", ViewCoordinates::right_forward_up()));
  ASSERT_TRUE(s.send_layout(layout.take(), layout.id()));
  // take() empties the layout stream but leaves its id, which is still compared with the messages
  // below.
  EXPECT_EQ(layout.size(), 0u);
  auto msgs = delivered(s, *sink);
  // One data message, the two layout records and the activation that send_layout adds at the end.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].entity_path, "world");
  EXPECT_EQ(msgs[1].kind, MessageKind::Layout);
  EXPECT_EQ(msgs[1].entity_path, view);
  EXPECT_EQ(msgs[2].entity_path, view + "/ViewContents/overrides/world/waist/l_wrist/hand/tactile/visualizers");
  EXPECT_EQ(msgs[2].component("EntityBehavior.visible")->bools(), std::vector<bool>{false});
  EXPECT_EQ(msgs[3].kind, MessageKind::Activate);
  EXPECT_TRUE(msgs[3].make_active);
  EXPECT_TRUE(msgs[3].make_default);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(msgs[i].layout_id, layout.id());

  // A layout transmission must not carry ordinary data: one message of kind Data is enough for the
  // call to be refused.
  Message stray;
  stray.kind = MessageKind::Data;
  stray.entity_path = "world";
  auto refused = s.send_layout({stray}, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidMessage);
}

// Ids must differ between the visualizers of one call and also between two calls for the same
// visualizer.
TEST(VelnaStream, ActiveVisualizersGetAFreshInstructionIdEach) {
  auto a = ActiveVisualizers::fresh({"Cylinders3D", "Mesh3D"});
  auto b = ActiveVisualizers::fresh({"Cylinders3D", "Mesh3D"});
  ASSERT_EQ(a.instruction_ids.size(), 2u);
  EXPECT_NE(a.instruction_ids[0], a.instruction_ids[1]);
  EXPECT_NE(a.instruction_ids[0], b.instruction_ids[0]);
}

// A sink that records each batch and can be made to stall or fail.
class TestSink final : public Sink {
 public:
  // Entry is counted before the wait, so that a test can tell a batch held in a stalled call from
  // one not yet handed over. The wait releases the mutex, which lets stall() and batches() run
  // meanwhile. A batch is recorded only after the stall ends and only if the sink is not failing.
  Result<void> accept(std::span<const PacketPtr> batch) override {
    std::unique_lock lock(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !stalled_; });
    if (failing_) return fail(ErrorCode::SinkFailed, "disk full");
    // The span is only a view of the caller's batch, so the packet pointers are copied out of it.
    batches_.emplace_back(batch.begin(), batch.end());
    cv_.notify_all();
    return {};
  }
  // One condition variable serves the stalled accept() and the waiting tests alike, hence
  // notify_all: waking a single waiter could pick one whose condition is still false.
  void stall(bool on) {
    std::lock_guard lock(m_);
    stalled_ = on;
    cv_.notify_all();
  }
  void set_failing() {
    std::lock_guard lock(m_);
    failing_ = true;
  }
  // Returns false when the limit runs out. The limit is real time even where the stream has a
  // manual clock, so a short one also serves to check that nothing is delivered.
  bool wait_batches(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return batches_.size() >= n; });
  }
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  // Returns a copy taken under the lock, so a test can look through it while batches may still be
  // arriving.
  std::vector<std::vector<PacketPtr>> batches() {
    std::lock_guard lock(m_);
    return batches_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool failing_ = false;
  std::size_t entered_ = 0;
  std::vector<std::vector<PacketPtr>> batches_;
};

Components payload(std::size_t bytes) {
  std::vector<std::uint8_t> v(bytes, 1);
  return Components{{column<std::uint8_t>("Blob.bytes", std::span<const std::uint8_t>(v))}};
}

TEST(VelnaBatcher, DeliversOnceTheOldestPendingMessageIs16msOld) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto sink = std::make_shared<TestSink>();
  BatcherConfig config = BatcherConfig::live();
  auto s = RecordingStreamBuilder("a").batcher(config).clock(clock).open(sink).value();
  // Gets the recording message out of the way as a batch of its own; still pending, it would be
  // the oldest message and would set the deadline for the logs below.
  clock->advance(16ms);
  ASSERT_TRUE(sink->wait_batches(1));  // the recording message
  ASSERT_TRUE(s.log("e", Scalars{{1}}));
  clock->advance(10ms);
  ASSERT_TRUE(s.log("e", Scalars{{2}}));
  clock->advance(5ms);
  // The manual clock has moved 10 + 5 = 15 ms since the first log, and the 50 ms of real waiting
  // do not move it. One more millisecond makes that message 16 ms old and due; the second, only 6
  // ms old, goes in the same batch.
  EXPECT_FALSE(sink->wait_batches(2, 50ms)) << "delivered before the oldest message was 16 ms old";
  clock->advance(1ms);
  ASSERT_TRUE(sink->wait_batches(2));
  EXPECT_EQ(sink->batches().at(1).size(), 2u);
}

TEST(VelnaBatcher, DeliversAtOnceWhen2MiBArePending) {
  auto clock = std::make_shared<rt::ManualClock>();  // never moved: only the byte limit can deliver
  auto sink = std::make_shared<TestSink>();
  auto s = RecordingStreamBuilder("a").batcher(BatcherConfig::live()).clock(clock).open(sink).value();
  std::uint64_t pending = 0;
  std::size_t logged = 0;
  const auto one = payload(100 * 1024);
  while (true) {
    Message m;
    m.entity_path = "e";
    m.components = one.items;
    // Measures the message the next log call will queue. No timeline is set, so it has no time
    // points that would add to its size.
    auto bytes = encode(m).value().size();
    // The shift binds tighter than the comparison, so the limit is 2'097'152 bytes. Payloads of
    // 102'400 bytes fit at most 20 times (2'048'000); a 21st makes 2'150'400, and that log, made
    // after the loop, must set off the delivery.
    if (pending + bytes >= 2u << 20) break;
    ASSERT_TRUE(s.log("e", one));
    pending += bytes;
    ++logged;
  }
  EXPECT_FALSE(sink->wait_batches(1, 50ms)) << "delivered below 2 MiB";
  ASSERT_TRUE(s.log("e", one));
  ASSERT_TRUE(sink->wait_batches(1));
  EXPECT_EQ(sink->batches().at(0).size(), logged + 2);  // the recording message, then every log
}

TEST(VelnaBatcher, FlushWithATimeLimitCompletesTimesOutOrFails) {
  {
    auto sink = std::make_shared<TestSink>();
    auto s = RecordingStreamBuilder("a").batcher(BatcherConfig::never()).open(sink).value();
    ASSERT_TRUE(s.log("e", Scalars{{1}}));
    auto r = s.flush_for(5s);
    EXPECT_EQ(r.outcome, FlushOutcome::Completed);
    EXPECT_EQ(sink->batches().size(), 1u);
  }
  {
    auto sink = std::make_shared<TestSink>();
    // Stalled before the stream is opened, so that no batch can slip through first.
    sink->stall(true);
    auto s = RecordingStreamBuilder("a").batcher(BatcherConfig::never()).open(sink).value();
    ASSERT_TRUE(s.log("e", Scalars{{1}}));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s.flush_for(50ms);
    EXPECT_EQ(r.outcome, FlushOutcome::TimedOut);
    // Far above the 50 ms asked for, to allow for a slow machine, yet enough to catch a flush that
    // waits for the sink instead of for its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    sink->stall(false);
    EXPECT_TRUE(s.flush());  // the stalled batch went through after all
    EXPECT_EQ(sink->batches().size(), 1u);
  }
  {
    auto sink = std::make_shared<TestSink>();
    sink->set_failing();
    auto s = RecordingStreamBuilder("a").batcher(BatcherConfig::never()).open(sink).value();
    ASSERT_TRUE(s.log("e", Scalars{{1}}));
    auto r = s.flush_for(5s);
    EXPECT_EQ(r.outcome, FlushOutcome::Failed);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, ErrorCode::SinkFailed);
    EXPECT_NE(r.error->message().find("disk full"), std::string::npos);
    // The stream stays failed: every later call says so.
    auto again = s.log("e", Scalars{{2}});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::SinkFailed);
    EXPECT_FALSE(s.flush());
  }
}

TEST(VelnaBatcher, PastTheInFlightLimitTheOldestTimedDataGoesStaticAndLayoutStay) {
  auto sink = std::make_shared<MemorySink>();
  BatcherConfig config = BatcherConfig::never();
  // The payloads come to 6'000 + 10 × 3'000 + 6'000 + 6'000 = 48'000 bytes, so not all can stay
  // within 30'000. The three that must not be dropped need 18'000 of it, which leaves room for
  // some of the timed ones.
  config.max_bytes_in_flight = 30'000;
  auto s = RecordingStreamBuilder("a").batcher(config).open(sink).value();
  ASSERT_TRUE(s.log_static("static/before", payload(6'000)));
  for (int i = 0; i < 10; ++i) {
    // The time doubles as a serial number, by which the check at the end tells which messages were
    // dropped.
    ASSERT_TRUE(s.set_time_duration_ns("sensor_time", i));
    ASSERT_TRUE(s.log("timed", payload(3'000)));
  }
  LayoutStream layout("a");
  ASSERT_TRUE(layout.log("viewport", payload(6'000)));
  ASSERT_TRUE(s.send_layout(layout.take(), layout.id()));
  ASSERT_TRUE(s.log_static("static/after", payload(6'000)));
  ASSERT_TRUE(s.flush());
  auto msgs = sink->take().value();
  std::vector<std::int64_t> kept_times;
  std::vector<std::string> others;
  for (const auto& m : msgs) {
    if (m.entity_path == "timed") {
      kept_times.push_back(m.times.at(0).value);
    } else {
      // The recording and activation messages have no entity path and are listed by their kind.
      // The expected list thus also shows that dropping timed data leaves the order of the rest
      // alone.
      others.push_back(m.entity_path.empty() ? std::string(to_string(m.kind)) : m.entity_path);
    }
  }
  EXPECT_EQ(others, (std::vector<std::string>{"recording", "static/before", "viewport", "activate", "static/after"}));
  ASSERT_FALSE(kept_times.empty());
  ASSERT_LT(kept_times.size(), 10u);
  EXPECT_EQ(s.dropped_messages(), 10 - kept_times.size());
  // What survives is the newest timed data, in order.
  for (std::size_t i = 0; i < kept_times.size(); ++i) EXPECT_EQ(kept_times[i], static_cast<std::int64_t>(10 - kept_times.size() + i));
}

TEST(VelnaBatcher, DroppingAStreamDiscardsWhatItHoldsAndDoesNotWaitForAStalledSink) {
  auto memory = std::make_shared<MemorySink>();
  {
    auto s = RecordingStreamBuilder("a").batcher(BatcherConfig::never()).open(memory).value();
    ASSERT_TRUE(s.log("e", Scalars{{1}}));
  }
  // Nothing was flushed, so even the recording message is discarded with the stream.
  EXPECT_EQ(memory->size(), 0u);

  auto stalled = std::make_shared<TestSink>();
  stalled->stall(true);
  {
    auto s = RecordingStreamBuilder("a").batcher(BatcherConfig::never()).open(stalled).value();
    ASSERT_TRUE(s.log("e", Scalars{{1}}));
    EXPECT_EQ(s.flush_for(10ms).outcome, FlushOutcome::TimedOut);
    // The 10 ms may run out before the batch has reached the sink. Only once accept() has been
    // entered does the destruction below meet a call that is really stalled.
    ASSERT_TRUE(stalled->wait_entered(1));
    const auto t0 = std::chrono::steady_clock::now();
    { auto gone = std::move(s); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  stalled->stall(false);  // lets the abandoned batcher finish
  // A batch already handed to the sink still arrives after its stream is gone, unlike the messages
  // merely held in the first block.
  EXPECT_TRUE(stalled->wait_batches(1));
}

}  // namespace
}  // namespace zarn::velna
