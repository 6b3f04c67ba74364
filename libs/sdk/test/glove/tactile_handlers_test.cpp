// The tactile_zones_cache and tactile_point_cloud factories called as the hub calls them, on real broadcast
// channels, with the process-wide zones cache between them.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "algorithms/mesh_skinning/math_utils.hpp"
#include "algorithms/tactile_point_cloud.hpp"
#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/tactile_zones_cache.hpp"
#include "glove/handler_support.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/runtime/log.hpp"

namespace zarn::sdk::glove {
namespace tactile_handlers_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;
using core::schemas::HandSkeleton;
using core::schemas::PointCloud;
using core::schemas::TactileZones;

// Undecodable input is logged under these two targets, while refused zone lengths are logged under
// kSharedTarget.
constexpr std::string_view kCacheTarget = "zarn_sdk::devices::zarn_glove::handlers::tactile_zones_cache";
constexpr std::string_view kCloudTarget = "zarn_sdk::devices::zarn_glove::handlers::tactile_point_cloud";

// Zones of those lengths whose value at zone z, position i is 1000·z + i.
TactileZones zones(std::uint64_t t_us, std::array<std::size_t, 6> lengths = {308, 50, 45, 60, 54, 55}) {
  TactileZones z;
  z.header.timestamp_us = t_us;
  // The position in this array is the zone number, palm 0 to pinky 5, and the tests compare it
  // with the taxel table's zone.
  std::vector<float>* v[6] = {&z.palm, &z.thumb, &z.index, &z.middle, &z.ring, &z.pinky};
  for (std::size_t k = 0; k < 6; ++k) {
    // Zone 1, position 12 holds 1012. The zones are shorter than 1000, so a value names both its
    // zone and its position, and floats hold these integers exactly.
    for (std::size_t i = 0; i < lengths[k]; ++i) v[k]->push_back(static_cast<float>(1000 * k + i));
  }
  return z;
}
// Differs from the default lengths in the thumb (60, not 50) and the index finger (54, not 45)
// only.
constexpr std::array<std::size_t, 6> kLegacy = {308, 60, 54, 60, 54, 55};

// A left hand at rest: every joint where the mesh's bone rests.
HandSkeleton skeleton(std::uint32_t seq, std::uint64_t t_us, std::size_t joints = 21) {
  using namespace algorithms;
  const HandMesh& m = hand_mesh(Handedness::Left);
  HandSkeleton s;
  s.header.seq = seq;
  s.header.timestamp_us = t_us;
  for (std::size_t j = 0; j < joints; ++j) {
    Vec3f p{};
    // The modulo lets a test ask for more than 21 joints: with 22, the last one repeats joint 0.
    const auto name = mesh_skinning::kJointBones[j % 21];
    // A joint without a bone name stays at the origin. A name that is given must occur in
    // bone_names, because the position found indexes bind_translations.
    if (!name.empty()) {
      const auto b = std::ranges::find(m.bone_names, name) - m.bone_names.begin();
      p = mesh_skinning::mesh_to_skeleton(Handedness::Left, m.bind_translations[b]);
    }
    core::schemas::SkeletonJoint joint;
    joint.pose.position = {p[0], p[1], p[2]};
    s.joints.push_back(joint);
  }
  return s;
}

// Assembles the float from little-endian bytes whatever the host's order: 00 00 80 3F gives
// 0x3F800000, which is 1.0. The cast to 32 unsigned bits comes before the shift, so a top byte of
// 0x80 or more does not overflow a signed int.
float f32_at(const std::vector<std::uint8_t>& data, std::size_t at) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t{data[at + i]} << (8 * i);
  return std::bit_cast<float>(bits);
}

class TactileHandlers : public GloveHandlers {
 protected:
  // Holds the sender as well as the output, so the handler's input stays open for as long as the
  // test keeps the Pipe.
  struct Pipe {
    rt::broadcast::Sender<HubMessage> in;
    Receiver out;
  };
  Pipe start(VirtualHandlerFactory factory, std::optional<std::string_view> side = "left") {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = factory(std::move(rx), store(), side_inputs(side), rt_);
    EXPECT_TRUE(out);
    return {std::move(tx), std::move(*out)};
  }
  rt::RuntimeHandle rt_ = runtime();
};

TEST_F(TactileHandlers, ZonesOfTheLegacyLayoutAreRefusedAndLoggedOnChangeOnly) {
  log::Capture cap;
  auto p = start(tactile_zones_cache_factory, std::nullopt);
  const auto legacy_errors = [&] {
    return cap.count(log::Level::Error, kSharedTarget,
                     fmt::format("tactile_len_mismatch: legacy 768 TactileZones [308, 60, 54, 60, 54, 55], expected "
                                 "[308, 50, 45, 60, 54, 55] (24x31). sn={} topic=tactile_zones schema_id=0x0102 — "
                                 "rejecting (not cached/derived)",
                                 serial_));
  };

  ASSERT_TRUE(p.in.send(message_of(zones(100))));
  EXPECT_EQ(next_of<TactileZones>(p.out).header.timestamp_us, 100u);
  // Read right after the output arrives, without waiting, so the handler has to cache a frame
  // before it publishes it. Time 0 asks for the newest frame.
  ASSERT_TRUE(tactile_zones_cache().lookup(serial_, 0));

  ASSERT_TRUE(p.in.send(message_of(zones(200, kLegacy))));
  ASSERT_TRUE(p.in.send(message_of(zones(300, kLegacy))));
  // Frames are handled in order, so once the output for 400 arrives both legacy frames are done
  // and the error count can be read without polling.
  ASSERT_TRUE(p.in.send(message_of(zones(400))));
  EXPECT_EQ(next_of<TactileZones>(p.out).header.timestamp_us, 400u) << "the legacy frames are not published";
  EXPECT_EQ(legacy_errors(), 1u) << "the second legacy frame logs nothing";

  ASSERT_TRUE(p.in.send(message_of(zones(500, kLegacy))));
  // A refused frame has no output to wait for, so the test polls for its other effect. The count
  // is read straight afterwards, which needs the error logged before the queue is removed.
  ASSERT_TRUE(wait_for([&] { return !tactile_zones_cache().lookup(serial_, 0); })) << "the device's queue is gone";
  EXPECT_EQ(legacy_errors(), 2u) << "after an accepted frame the next legacy one logs again";

  // A pinky of 54 fits neither layout. It follows a legacy frame directly, so going from one
  // refused class to another logs as well.
  ASSERT_TRUE(p.in.send(message_of(zones(600, {308, 50, 45, 60, 54, 54}))));
  ASSERT_TRUE(wait_for([&] {
    return cap.count(log::Level::Error, kSharedTarget,
                     fmt::format("tactile_len_mismatch: corrupt/unsupported TactileZones [308, 50, 45, 60, 54, 54], "
                                 "expected [308, 50, 45, 60, 54, 55] (24x31). sn={} topic=tactile_zones — rejecting",
                                 serial_)) == 1;
  }));

  // Two bytes are too few for a TactileZones record, so this fails in decoding, before its lengths
  // can be checked.
  ASSERT_TRUE(p.in.send(std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2})));
  ASSERT_TRUE(wait_for([&] {
    return cap.count(log::Level::Warn, kCacheTarget, "tactile_zones_cache: failed to deserialize TactileZones: ") == 1;
  }));
}

// "Newest" here means pushed last, not stamped highest: with 100 and then 0 cached, T=50 returns
// the frame stamped 0.
TEST(TactileZonesCache, LookupTakesTheNewestFrameStampedAtOrBeforeTheTime) {
  const auto frame = [](std::uint64_t t) { return std::make_shared<const TactileZones>(zones(t)); };
  const auto stamp = [](const ZonesFrame& f) { return f ? std::optional(f->header.timestamp_us) : std::nullopt; };
  struct Case {
    std::vector<std::uint64_t> cached;
    std::uint64_t t;
    std::optional<std::uint64_t> chosen;
  };
  const Case cases[] = {
      {{100, 200, 300}, 250, 200},
      {{100, 200, 300}, 50, 300},  // none qualifies: the newest
      {{100, 200, 300}, 0, 300},
      {{100, 200, 300}, 300, 300},
      {{100, 0}, 150, 100},  // a frame stamped 0 never qualifies by time...
      {{100, 0}, 50, 0},     // ...only as the newest
      {{}, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    TactileZonesCache cache;
    for (auto t : c.cached) cache.push("ZG1", frame(t));
    EXPECT_EQ(stamp(cache.lookup("ZG1", c.t)), c.chosen) << "T=" << c.t;
    // Another serial gets nothing, not even the newest-frame fallback, since each device has its
    // own queue.
    EXPECT_EQ(cache.lookup("other", c.t), nullptr);
  }

  TactileZonesCache cache;
  // The queue holds 64 frames, so 2 to 65 remain. T=1 then has no frame at or before it and falls
  // back to 65, while T=2 still finds its own, which shows that just one frame was evicted.
  for (std::uint64_t t = 1; t <= 65; ++t) cache.push("ZG1", frame(t));
  EXPECT_EQ(stamp(cache.lookup("ZG1", 1)), 65u) << "the 65th push evicted the first";
  EXPECT_EQ(stamp(cache.lookup("ZG1", 2)), 2u);
  const auto kept = cache.lookup("ZG1", 2);
  cache.remove("ZG1");
  EXPECT_EQ(cache.lookup("ZG1", 0), nullptr);
  EXPECT_EQ(kept->header.timestamp_us, 2u) << "a reader keeps its frame";
}

TEST_F(TactileHandlers, ThePointCloudPlacesEveryTaxelWithItsZoneValue) {
  // Cached before the skeleton is sent, because a skeleton that finds no zones publishes nothing.
  // The stamp 1000 is at or before the skeleton's 1500, and the cloud carries the skeleton's seq
  // and time.
  tactile_zones_cache().push(serial_, std::make_shared<const TactileZones>(zones(1000)));
  auto p = start(tactile_point_cloud_factory, "left");
  ASSERT_TRUE(p.in.send(message_of(skeleton(7, 1500))));
  const auto cloud = next_of<PointCloud>(p.out);
  EXPECT_EQ(cloud.header.seq, 7u);
  EXPECT_EQ(cloud.header.timestamp_us, 1500u);
  EXPECT_EQ(cloud.header.frame_id, "l_wrist");
  EXPECT_EQ(cloud.frame_id, "l_wrist");
  EXPECT_EQ(cloud.point_stride, 16u);
  EXPECT_EQ(cloud.fields, (std::vector<core::schemas::PointField>{
                              {"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}}));
  // 526 points of four 4-byte floats. The zones hold 572 values, more than there are points, so a
  // point finds its value through the table's zone and index, not by running position.
  ASSERT_EQ(cloud.data.size(), 526u * 16);

  // At rest every taxel sits on its rest vertex.
  const auto& table = algorithms::taxel_table();
  const auto& mesh = algorithms::hand_mesh(Handedness::Left);
  for (std::size_t k = 0; k < 526; ++k) {
    const auto rest = algorithms::mesh_skinning::mesh_to_skeleton(Handedness::Left, mesh.positions[table.vertex[k]]);
    // Positions pass through the skinning arithmetic and get a tolerance; the pressure is copied
    // and must match exactly.
    for (std::size_t c = 0; c < 3; ++c) ASSERT_NEAR(f32_at(cloud.data, 16 * k + 4 * c), rest[c], 1e-5f) << k;
    ASSERT_EQ(f32_at(cloud.data, 16 * k + 12), 1000.0f * table.zone[k] + table.index[k]) << k;
  }
}

TEST_F(TactileHandlers, ThePointCloudSkipsWhatItCannotPlace) {
  log::Capture cap;
  auto p = start(tactile_point_cloud_factory, "right");
  ASSERT_TRUE(p.in.send(message_of(skeleton(1, 10))));  // nothing cached yet
  // The handler must be done with this skeleton before zones are pushed, or it could find them and
  // publish a cloud with seq 1.
  ASSERT_TRUE(wait_for([&] {
    return cap.count(log::Level::Debug, kCloudTarget, "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts=10)") == 1;
  }));

  // A thumb zone shorter than its taxels' positions: those read 0.
  tactile_zones_cache().push(serial_, std::make_shared<const TactileZones>(zones(2000, {308, 10, 45, 60, 54, 55})));
  ASSERT_TRUE(p.in.send(message_of(skeleton(2, 3000, 20))));
  ASSERT_TRUE(p.in.send(std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{9})));
  // The extra joint is accepted, since only fewer than 21 is refused. The skeleton has left-hand
  // positions on a right-hand handler, which is why this test checks pressures and headers but no
  // coordinates.
  ASSERT_TRUE(p.in.send(message_of(skeleton(3, 0, 22))));
  // The first cloud to arrive is the third skeleton's, so the two inputs before it have been
  // handled and their warnings can be counted at once.
  const auto cloud = next_of<PointCloud>(p.out);
  EXPECT_EQ(cloud.header.seq, 3u) << "the 20-joint skeleton published nothing";
  EXPECT_EQ(cap.count(log::Level::Warn, kCloudTarget, "tactile_point_cloud: skeleton joint count 20 < 21"), 1u);
  EXPECT_EQ(cap.count(log::Level::Warn, kCloudTarget, "tactile_point_cloud: failed to deserialize HandSkeleton: "), 1u);
  // Time 0 looks up the newest zones, stamped 2000, and the cloud takes that stamp.
  EXPECT_EQ(cloud.header.timestamp_us, 2000u) << "a skeleton stamped 0 takes the zones' time";
  EXPECT_EQ(cloud.header.frame_id, "r_wrist");
  EXPECT_EQ(cloud.frame_id, "r_wrist");
  const auto& table = algorithms::taxel_table();
  for (std::size_t k = 0; k < 526; ++k) {
    // The cached thumb has 10 values: index 9 still reads 1009, index 10 and above read 0, and the
    // other zones are unaffected.
    const float want = table.zone[k] == 1 && table.index[k] >= 10 ? 0.0f : 1000.0f * table.zone[k] + table.index[k];
    ASSERT_EQ(f32_at(cloud.data, 16 * k + 12), want) << k;
  }
}

// An outside reader: numpy takes the record's bytes as a structured array built from its field names and
// offsets, and reads the same 526 x 4 values.
TEST_F(TactileHandlers, NumpyReadsThePointRecordsByTheirFields) {
  tactile_zones_cache().push(serial_, std::make_shared<const TactileZones>(zones(1000)));
  auto p = start(tactile_point_cloud_factory, "left");
  ASSERT_TRUE(p.in.send(message_of(skeleton(1, 1000))));
  const auto cloud = next_of<PointCloud>(p.out);

  const auto data = home_.path() / "cloud.bin";
  const auto fields = home_.path() / "fields.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // reader starts.
  std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(cloud.data.data()),
                                              static_cast<std::streamsize>(cloud.data.size()));
  {
    // The block closes the file before the command runs. It holds the stride on the first line,
    // then a name, offset and type per field, such as "x 0 7"; int() makes the type print as a
    // number even if it is byte-sized.
    std::ofstream f(fields);
    f << cloud.point_stride << "\n";
    for (const auto& field : cloud.fields) f << field.name << " " << field.offset << " " << int(field.type) << "\n";
  }
  const auto printed = home_.path() / "values.txt";
  const std::string cmd = std::string(ZARN_PYTHON3) + " " + ZARN_POINT_CLOUD_READER + " " + data.string() + " " +
                          fields.string() + " > " + printed.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(printed);
  std::size_t rows = 0;
  for (std::string line; std::getline(in, line); ++rows) {
    std::istringstream s(line);
    for (std::size_t c = 0; c < 4; ++c) {
      float v = 0;
      ASSERT_TRUE(s >> v) << line;
      // Compared exactly, so the reader has to print enough digits for each float to survive the
      // trip through text.
      ASSERT_EQ(v, f32_at(cloud.data, 16 * rows + 4 * c)) << "row " << rows;
    }
  }
  // The loop checks only the rows it finds; this count catches output that is empty or cut short.
  EXPECT_EQ(rows, 526u);
}

}  // namespace
}  // namespace tactile_handlers_test
}  // namespace zarn::sdk::glove
