/*
 * Checks the payloads a simulated device produces for its glove and robot-hand families, from two
 * sides. Tests of values sample a DeviceModel directly at chosen times, while tests of protocol
 * and commands open a Session and read what arrives over the host link. Either way the raw bytes
 * go through the payload readers, and the expectations are on the decoded fields. The session
 * tests depend on wall-clock windows, so their frame counts leave slack; the model tests pass the
 * time in and can compare values exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "live_sampling.hpp"
#include "payload_readers.hpp"
#include "stream_host.hpp"
#include "zarn/client/message_types.hpp"

namespace zarn::sim::test {
namespace live_data_test {  // its own names in the unity unit it shares
namespace {

namespace msg = client::msg;

SimOptions of_type(DeviceType type, Handedness hand = Handedness::Right) {
  SimOptions o;
  o.identity.type = type;
  o.identity.hand = hand;
  return o;
}

// What a host receives of a topic at `hz` within `time`.
std::vector<DeviceMessage> stream_of(Session& s, std::string_view path, std::uint16_t hz,
                                     std::chrono::milliseconds time) {
  // Failures here are recorded with EXPECT because ASSERT needs a function that returns void. A
  // failed subscription gives an empty vector, so a caller has to check the size before it takes
  // front() or back().
  auto rate = s.set_rate(path, hz);
  EXPECT_TRUE(rate && status_of(*rate) == 0) << path;
  auto id = s.subscribe(path);
  if (!id) return {};
  auto out = collect(*s.host, time).of(*id);
  EXPECT_TRUE(s.cancel(*id).has_value());
  return out;
}

// Every topic of every family streams payloads of its schema id, and every readable resource's GET value is
// one too; a topic sample too large for a GET reply is refused with BufferOverflow.
TEST(LiveData, EveryPayloadOfEveryFamilyDecodesForItsSchemaId) {
  for (DeviceType type : {DeviceType::Glove, DeviceType::Zh1, DeviceType::Zh2}) {
    SCOPED_TRACE(std::string(to_string(type)));
    Session s(of_type(type));
    std::size_t topics = 0;
    // The topics come from the model's own resource table, so a resource added there is tested
    // here without a change to this loop.
    for (const Resource& r : s.sim->model().resources()) {
      SCOPED_TRACE(r.path);
      if (has(r.access, Access::Sub)) {
        ++topics;
        auto id = s.subscribe(r.path);
        ASSERT_TRUE(id.has_value());
        // At 50 Hz a 150 ms window spans about seven periods; a 10 Hz topic gets three in 350 ms.
        // A topic much slower than 3 Hz could send nothing in time and would need a longer window.
        const auto got = collect(*s.host, r.native_hz >= 50 ? 150ms : 350ms).of(*id);
        ASSERT_FALSE(got.empty()) << "no data";
        // sim/garbled is there not to decode.
        const bool meant = r.path != "sim/garbled";
        for (const auto& m : got) EXPECT_EQ(decodes(r.schema_id, m.data), meant) << "schema " << r.schema_id;
        ASSERT_TRUE(s.cancel(*id).has_value());
        // recv_reply() sets aside stream frames that arrive ahead of a reply, and next_stream()
        // hands those out first. Clearing them keeps this topic's leftovers away from the next
        // one.
        s.host->clear_backlog();
      }
      if (has(r.access, Access::Get)) {
        auto reply = s.get(r.path);
        ASSERT_TRUE(reply.has_value());
        auto value = client::check_get_reply(*reply);
        // Status 8 is the one refusal let through, and only for a resource that is also a topic.
        // Any other failed reply falls to the assertion below, which prints its error.
        if (!value && status_of(*reply) == 8) {
          EXPECT_TRUE(has(r.access, Access::Sub)) << "only a large topic sample is refused";
          continue;
        }
        ASSERT_TRUE(value.has_value()) << value.error().to_string();
        if (r.encoding == Encoding::Postcard) {
          EXPECT_TRUE(decodes(r.schema_id, *value)) << "schema " << r.schema_id;
        }
      }
    }
    EXPECT_GE(topics, 2u);
  }
}

// ---- The glove ----

TEST(LiveData, TheGlovesTactileContactComesAndGoes) {
  const DeviceModel model = model_of(DeviceType::Glove);
  // The two thresholds leave a gap: a sample whose peak is 3 counts as neither touching nor free,
  // so small ripple cannot satisfy both counts.
  std::size_t touching = 0, free = 0;
  for (const Bytes& sample : sweep(model, "tactile", 8.0, 20)) {
    auto t = read_tactile(sample);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->data.size(), 744u) << "the 24 x 31 grid";
    // Cells that belong to no zone hold exactly -1. The zones checked below add up to 572 cells,
    // which leaves 172 of the 744 as filler.
    EXPECT_TRUE(std::ranges::all_of(t->data, [](float v) { return v == -1.0f || (v >= 0 && v < 100); }));
    const float peak = *std::ranges::max_element(t->data);
    touching += peak > 5.0f;
    free += peak < 1.0f;
  }
  EXPECT_GT(touching, 10u);
  EXPECT_GT(free, 10u);

  auto z = read_zones(*model.sample("tactile_zones", 0));
  ASSERT_TRUE(z.has_value());
  const std::array<std::size_t, 6> lengths = {308, 50, 45, 60, 54, 55};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(z->zones[i].size(), lengths[i]) << "zone " << i;
}

// The layouts of older or broken firmware, and the ramp whose every value says where it sits; switched while
// the model runs.
TEST(LiveData, TheGlovesTactileLayoutAndRamp) {
  DeviceModel model = model_of(DeviceType::Glove);
  model.set_tactile_pattern(TactilePattern::Ramp);
  struct Case {
    TactileLayout layout;
    std::size_t cells;
    std::array<std::size_t, 6> zones;
  };
  // Current stands last so that the switch back from the other layouts is tested too, on the same
  // model.
  const Case cases[] = {
      {TactileLayout::Legacy, 768, {308, 60, 54, 60, 54, 55}},
      {TactileLayout::Corrupt, 743, {308, 50, 45, 60, 54, 50}},
      {TactileLayout::Current, 744, {308, 50, 45, 60, 54, 55}},
  };
  for (const auto& c : cases) {
    model.set_tactile_layout(c.layout);
    auto z = read_zones(*model.sample("tactile_zones", 3));
    auto t = read_tactile(*model.sample("tactile", 3));
    ASSERT_TRUE(z.has_value() && t.has_value());
    ASSERT_EQ(t->data.size(), c.cells);
    // Runs on across the zones while i restarts in each one. After the loop it is the number of
    // zone cells, 567 for Corrupt, and the rest of the grid from there must be filler.
    std::size_t cell = 0;
    for (std::size_t k = 0; k < 6; ++k) {
      ASSERT_EQ(z->zones[k].size(), c.zones[k]) << "zone " << k;
      for (std::size_t i = 0; i < c.zones[k]; ++i) {
        // Cell 5 of zone 2 reads 2005. No zone reaches 1000 cells, so values of different zones
        // never coincide, and whole numbers this small are exact in a float, which allows the
        // exact comparison.
        ASSERT_EQ(z->zones[k][i], static_cast<float>(1000 * k + i));
        ASSERT_EQ(t->data[cell++], static_cast<float>(1000 * k + i)) << "the grid holds the zones in order";
      }
    }
    EXPECT_TRUE(std::all_of(t->data.begin() + static_cast<std::ptrdiff_t>(cell), t->data.end(),
                            [](float v) { return v == -1.0f; }));
  }
}

// A known press adds its pressure to every cell of its zone, in both tactile forms, and nowhere else.
TEST(LiveData, TheGlovesTactilePressSitsOnTheRamp) {
  DeviceModel model = model_of(DeviceType::Glove);
  model.set_tactile_pattern(TactilePattern::Ramp);
  model.set_tactile_press(TactilePress{.zone = 2, .kpa = 40});
  auto z = read_zones(*model.sample("tactile_zones", 3));
  auto t = read_tactile(*model.sample("tactile", 3));
  ASSERT_TRUE(z.has_value() && t.has_value());
  std::size_t cell = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    for (std::size_t i = 0; i < z->zones[k].size(); ++i, ++cell) {
      const bool pressed = k == 2;
      // The palm's 308 cells and the thumb's 50 come first, so the index zone starts at 358, and
      // its 45 cells end at 402.
      EXPECT_EQ(pressed, cell >= 358 && cell <= 402) << "the index zone holds grid cells 358 to 402";
      const float want = static_cast<float>(1000 * k + i) + (pressed ? 40.0f : 0.0f);
      ASSERT_EQ(z->zones[k][i], want) << "zone " << k;
      ASSERT_EQ(t->data[cell], want) << "cell " << cell;
    }
  }
  // An empty optional lifts the press, and the zone's first cell falls from 2040 back to its bare
  // ramp value.
  model.set_tactile_press(std::nullopt);
  EXPECT_EQ(read_tactile(*model.sample("tactile", 3))->data[358], 2000.0f);
}

TEST(LiveData, TactilePressLines) {
  const struct {
    const char* text;
    std::optional<TactilePress> press;  // none with an error: `error` holds it
    const char* error;
  } cases[] = {
      {"index 40", TactilePress{2, 40}, nullptr},
      {"palm 2.5", TactilePress{0, 2.5f}, nullptr},
      {"off", std::nullopt, nullptr},
      {"wrist 40", std::nullopt, "unknown tactile zone 'wrist' (expected palm, thumb, index, middle, ring or pinky)"},
      {"index", std::nullopt, "expected ZONE KPA or off, got 'index'"},
      {"index x", std::nullopt, "expected ZONE KPA or off, got 'index x'"},
  };
  // The result has two layers: "off" parses successfully to an empty optional, the value that
  // lifts a press, while a bad line gives an error text and no value.
  for (const auto& c : cases) {
    auto p = parse_tactile_press(c.text);
    if (c.error) {
      ASSERT_FALSE(p.has_value()) << c.text;
      EXPECT_EQ(p.error(), c.error);
    } else {
      ASSERT_TRUE(p.has_value()) << c.text;
      EXPECT_EQ(*p, c.press) << c.text;
    }
  }
}

// ---- The robot hands ----

TEST(LiveData, TheZh2HandOpensAndClosesWithinItsJoints) {
  const DeviceModel model = model_of(DeviceType::Zh2);
  // Both start beyond the joint limits checked below, so the first sample replaces them.
  std::array<float, 20> low, high;
  low.fill(10);
  high.fill(-10);
  for (const Bytes& sample : sweep(model, "realtime_stream", 8.0, 50)) {
    auto f = read_realtime(sample);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->num_joints, 20);
    ASSERT_EQ(f->joints.size(), 20u);
    for (std::size_t j = 0; j < 20; ++j) {
      const auto& e = f->joints[j];
      // Each finger takes five node numbers and uses four for joints: joint 3 is node 4, joint 4
      // is node 6 and joint 19 is node 24.
      EXPECT_EQ(e.nid, 5 * (j / 4) + j % 4 + 1) << "joint nodes; the fifth of a finger is its tactile module";
      // Inside the hand's joint-limit table.
      EXPECT_GE(e.position, -1.21f);
      EXPECT_LE(e.position, 1.817f);
      EXPECT_LT(std::abs(e.velocity), 6.5f);
      EXPECT_NEAR(e.vbus, 24.0f, 0.5f);
      low[j] = std::min(low[j], e.position);
      high[j] = std::max(high[j], e.position);
    }
  }
  for (std::size_t j = 0; j < 20; ++j) {
    if (j >= 4 && j % 4 == 0) continue;  // a long finger's abduction moves little
    EXPECT_GT(high[j] - low[j], 0.25f) << "joint " << j << " opens and closes";
  }
}

TEST(LiveData, TheZh1HandFollowsTheCommandsItIsSet) {
  Session s(of_type(DeviceType::Zh1));
  std::vector<double> targets(20);
  // Joint 1 is sent to 0.14, joint 19 to 0.86, and the abduction joints 4, 8, 12 and 16 to between
  // 0.05 and 0.2.
  for (std::size_t j = 0; j < 20; ++j) {
    // Inside every joint's range: a long finger's abduction (its first joint) stays small.
    targets[j] = j >= 4 && j % 4 == 0 ? 0.05 * static_cast<double>(j / 4) : 0.1 + 0.04 * static_cast<double>(j);
  }
  auto set = s.set("joint_command", hand_joint_command(1, targets));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(status_of(*set), 0);
  // Sent after the good command on purpose: the positions read at the end must still match the
  // first targets, so a refused command may not move any joint.
  auto short_one = s.set("joint_command", hand_joint_command(2, std::vector<double>(19, 0.2)));
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ(status_of(*short_one), 2) << "a command of 19 positions";
  // Gives the hand time to travel to its targets; the last frame of the stream is then the one
  // compared.
  std::this_thread::sleep_for(600ms);
  const auto frames = stream_of(s, "joint/states", 100, 100ms);
  ASSERT_FALSE(frames.empty());
  auto states = read_hand_states(frames.back().data);
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->position.size(), 20u);
  EXPECT_TRUE(states->velocity.empty() && states->effort.empty());
  for (std::size_t j = 0; j < 20; ++j) EXPECT_NEAR(states->position[j], targets[j], 0.01) << "joint " << j;
}

TEST(LiveData, AnEmergencyStopHoldsTheZh2HandWhereItIs) {
  Session s(of_type(DeviceType::Zh2));
  auto stop = s.set("emergency_stop", {});
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(status_of(*stop), 0);
  // 50 Hz for 400 ms is nominally 20 frames; half of them is enough, so a loaded machine still
  // passes.
  const auto frames = stream_of(s, "realtime_stream", 50, 400ms);
  ASSERT_GE(frames.size(), 10u);
  auto first = read_realtime(frames.front().data);
  auto last = read_realtime(frames.back().data);
  ASSERT_TRUE(first && last);
  // The sweep test above wants most joints to move by more than 0.25, so a hand still in motion
  // would be likely to exceed this tolerance.
  for (std::size_t j = 0; j < 20; ++j) EXPECT_NEAR(first->joints[j].position, last->joints[j].position, 0.02);
}

// ---- Determinism ----

TEST(LiveData, TheSeedAndTheTimeDecideEverySample) {
  const LiveData::Time t{123'456'789, 2.5};
  for (DeviceType type : {DeviceType::Glove, DeviceType::Zh1, DeviceType::Zh2}) {
    Identity id;
    id.type = type;
    // a and b share a seed and must agree byte for byte; c differs from them in the seed alone.
    DeviceModel a(id, 7), b(id, 7), c(id, 8);
    for (const Resource& r : a.resources()) {
      // The play topics are the same on every device, whatever the seed.
      if (!has(r.access, Access::Sub) || r.path.starts_with("sim/")) continue;
      SCOPED_TRACE(r.path);
      const auto sa = a.sample(r.path, t, 3);
      ASSERT_TRUE(sa.has_value());
      EXPECT_EQ(sa, b.sample(r.path, t, 3));
      // This topic has to repeat for equal seeds, but it is not required to differ between seeds.
      if (r.path != "tactile/status") {
        EXPECT_NE(sa, c.sample(r.path, t, 3)) << "another seed moves otherwise";
      }
    }
  }
}

}  // namespace
}  // namespace live_data_test
}  // namespace zarn::sim::test
