// The IMU-mount calibration against simulated left and right gloves whose IMUs sit turned on their segments
// (mount seed 7): the wearer follows the protocol, the raw IMU streams and the EMF poses come through the SDK, each
// sample timed by its frame header (the simulator skips ticks and sends late under load), and the fits find the
// simulator's true mountings. Each job prints one JSON line with what it found and its angle to the truth.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <thread>

#include "algorithms/kf_calib.hpp"
#include "glove/live_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sdk::test {
namespace live_imu_mount_test {  // its own names in the unity unit it shares
namespace {

using algorithms::EmfOrientationSample;
using algorithms::ImuMountSample;
using algorithms::MountMat3;
using core::schemas::EmfPoseArray;
using core::schemas::ImuData;

// Added to the time the wear change returns, so an end time is counted on the mode's own clock: a
// 14,100,000 us palm protocol is recorded until 14,450,000 us after the change.
constexpr std::uint64_t kModeStartUs = 350'000;  // a timed mode's clock starts as the change ends

class MountedGloves : public GloveLive {
 protected:
  void configure(sim::SimOptions& o) override { o.imu_mount_seed = 7; }
};

struct Recording {
  // The slot order must match the topic list in record(): finger f sits at f + 1 here but at f in
  // emf, which has no palm entry.
  std::array<std::vector<ImuMountSample>, 6> imu;  // palm, thumb .. pinky
  // Sized to five up front because record() pushes into emf[k] directly; a recording abandoned
  // early still has its five, empty, entries.
  std::vector<std::vector<EmfOrientationSample>> emf = std::vector<std::vector<EmfOrientationSample>>(5);
};

// The wearer takes `mode`; the recording runs from its settling to `length_us` of the mode's own clock.
Recording record(Glove& g, std::string_view mode, std::uint64_t length_us) {
  // A topic's position here becomes its slot in Recording::imu, so reordering the list would hand
  // the fits another segment's samples.
  static constexpr std::string_view kImu[] = {"imu_raw/palm",   "imu_raw/thumb", "imu_raw/index",
                                              "imu_raw/middle", "imu_raw/ring",  "imu_raw/pinky"};
  Recording out;
  std::vector<Subscription<ImuData>> imu_subs;
  for (std::string_view topic : kImu) {
    auto s = device_subscribe_typed<ImuData>(*g.device, topic);
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a good subscription.
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) return out;
    imu_subs.push_back(std::move(*s));
  }
  auto emf_sub = device_subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
  EXPECT_TRUE(emf_sub) << emf_sub.error().to_string();
  if (!emf_sub) return out;
  // Every stream is checked before the wearer changes mode, as the protocol runs once and its
  // first frames could not be recorded again.
  for (auto& s : imu_subs) EXPECT_TRUE(flowing(s));
  EXPECT_TRUE(flowing(*emf_sub));
  // The mode string must be one that parse_wear_mode accepts, since its result is dereferenced at
  // once.
  const auto at = g.sim->wear(*sim::parse_wear_mode(mode));
  EXPECT_TRUE(at) << at.error();
  if (!at) return out;
  // Both bounds are device times in microseconds, but counted from different points: the start
  // from the change itself, the end from the mode's clock.
  const std::uint64_t from = *at + kSettleUs, until = *at + kModeStartUs + length_us;

  std::array<std::vector<ImuData>, 6> imu;
  std::vector<EmfPoseArray> emf;
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < imu.size(); ++s) {
    // One thread per subscription, so all seven cover the same window side by side. The index is
    // captured by value because the loop moves on; each thread writes only its own vector, and
    // nothing reads them before the joins.
    threads.emplace_back([&, s] { imu[s] = frames_between(imu_subs[s], from, until); });
  }
  threads.emplace_back([&] { emf = frames_between(*emf_sub, from, until); });
  for (auto& t : threads) t.join();

  // IMU and EMF times go through the same conversion, which keeps them on one time base for the
  // fits.
  const auto seconds = [](const core::schemas::FrameHeader& h) { return static_cast<double>(h.timestamp_us) * 1e-6; };
  for (std::size_t s = 0; s < imu.size(); ++s) {
    // The duplicate test below compares with the last kept sample only, so it relies on this
    // order. Times 1.00, 1.01, 1.01, 1.02 keep three samples, strictly increasing.
    std::ranges::sort(imu[s], {}, [](const ImuData& d) { return d.header.timestamp_us; });
    for (const ImuData& d : imu[s]) {
      if (!out.imu[s].empty() && out.imu[s].back().t >= seconds(d.header)) continue;  // a frame seen twice
      out.imu[s].push_back({seconds(d.header),
                            {d.angular_velocity.x, d.angular_velocity.y, d.angular_velocity.z},
                            {d.linear_acceleration.x, d.linear_acceleration.y, d.linear_acceleration.z}});
    }
  }
  std::ranges::sort(emf, {}, [](const EmfPoseArray& f) { return f.header.timestamp_us; });
  // Below any real time, so a frame stamped 0 is still kept.
  double last = -1;
  for (const EmfPoseArray& f : emf) {
    // A frame without exactly five poses is dropped whole, so the five finger series keep equal
    // lengths and identical times.
    if (f.poses.size() != 5 || seconds(f.header) <= last) continue;
    last = seconds(f.header);
    for (std::size_t k = 0; k < 5; ++k) {
      const auto& q = f.poses[k].pose.orientation;
      out.emf[k].push_back({{q.x, q.y, q.z, q.w}, last, f.poses[k].confidence});
    }
  }
  return out;
}

// The angle of the single rotation that takes a to b, from 0 to 180 degrees, whatever its axis.
// The transpose stands for the inverse, so both inputs must be rotation matrices.
double degrees_between(const MountMat3& a, const std::array<double, 9>& b) {
  Eigen::Matrix3d ma, mb;
  for (int i = 0; i < 9; ++i) {
    // Nine values stored row by row: i = 5 lands in row 1, column 2.
    ma(i / 3, i % 3) = a[static_cast<std::size_t>(i)];
    mb(i / 3, i % 3) = b[static_cast<std::size_t>(i)];
  }
  return Eigen::AngleAxisd(ma.transpose() * mb).angle() * 180 / std::numbers::pi;
}

// Writes the matrix as one flat array of nine numbers, row by row, not as nested rows.
std::string json_matrix(const MountMat3& m) {
  std::string out = "[";
  for (std::size_t i = 0; i < 9; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.6f", i == 0 ? "" : ", ", m[i]);
    out += buf;
  }
  return out + "]";
}

// Escapes quotes and backslashes only, so the text must hold no control characters such as line
// breaks if the output is to stay valid JSON.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out;
}

// The fields go in as they are: ready-made key and value pairs, already escaped and without outer
// braces. Both glove threads call this, so a job's line is written in a single printf.
void print_job(const Glove& g, std::string_view mode, const std::string& fields) {
  std::printf("{\"side\": \"%s\", \"mode\": \"%s\", %s}\n", g.name.c_str(), std::string(mode).c_str(), fields.c_str());
  std::fflush(stdout);
}

double grav_up_sign(const Glove& g) { return g.right ? -1 : 1; }

// Copies the samples into shared vectors the job owns, so it does not depend on the recording's
// lifetime. The EMF series of all five fingers go along whichever IMU is chosen.
algorithms::ImuMountJobResult run(const Glove& g, const Recording& r, algorithms::ImuMountJobKind kind,
                                  std::size_t imu) {
  algorithms::ImuMountJob job;
  job.kind = kind;
  job.imu = std::make_shared<const std::vector<ImuMountSample>>(r.imu[imu]);
  job.emf = std::make_shared<const std::vector<std::vector<EmfOrientationSample>>>(r.emf);
  job.grav_up_sign = grav_up_sign(g);
  return algorithms::imu_mount_run_job(job);
}

// Both gloves at once, each on a thread of its own.
template <class F>
void on_both(std::vector<Glove>& gloves, F f) {
  // Both threads call the same f, so it must tolerate running twice at once. The references stay
  // valid because the joins come before the return.
  std::vector<std::thread> threads;
  for (Glove& g : gloves) threads.emplace_back([&f, &g] { f(g); });
  for (auto& t : threads) t.join();
}

// The finger protocol's rest, flexion, rest and sweeps, and 2.0 s of its trailing rest.
constexpr std::uint64_t kFingerUs = 3'500'000 + 4'000'000 + 3'000'000 + 4'500'000 + 2'000'000;
// The palm's rest, turns and 2.0 s of its trailing rest.
constexpr std::uint64_t kPalmUs = 2'500'000 + 9'600'000 + 2'000'000;

struct FingerCase {
  std::size_t finger;
  std::string_view facing;

  // GoogleTest finds this by argument lookup and prints the finger and facing in place of the raw
  // bytes of the struct.
  friend void PrintTo(const FingerCase& c, std::ostream* os) { *os << sim::kWearFingers[c.finger] << ' ' << c.facing; }
};

class ImuMountFinger : public MountedGloves, public ::testing::WithParamInterface<FingerCase> {};

TEST_P(ImuMountFinger, FitsFindTheTrueMountings) {
  const auto [finger, facing] = GetParam();
  const std::string mode = "imu_finger " + std::string(sim::kWearFingers[finger]) + " " + std::string(facing);
  // An ASSERT inside the lambda returns from that lambda only, so one glove's failure still lets
  // the other finish its run.
  on_both(gloves_, [&](Glove& g) {
    SCOPED_TRACE(g.name);
    const Recording r = record(g, mode, kFingerUs);
    const auto truth = g.sim->imu_mount_truth();
    ASSERT_TRUE(truth);
    // The IMU slot is one past the finger: finger 1 reads slot 2, the index topic.
    const auto result = run(g, r, algorithms::ImuMountFingerJob{finger}, finger + 1);
    // Printed ahead of the assertion, which would leave the lambda before a failed job could
    // report its line.
    if (!result) print_job(g, mode, "\"error\": \"" + json_escaped(algorithms::to_string(result.error())) + "\"");
    ASSERT_TRUE(result) << algorithms::to_string(result.error()) << " (" << r.imu[finger + 1].size() << " IMU samples, "
                        << r.emf[finger].size() << " EMF frames)";
    const auto& found = std::get<algorithms::ImuMountFingerResult>(*result);
    const double dh = degrees_between(found.finger.r_dh_imu, truth->r_dh_imu[finger]);
    const double rx = degrees_between(found.rx.r_rx_imu, truth->r_rx_imu[finger]);
    char buf[200];
    // Starts with a comma because it is appended after the two matrices. snprintf cuts text that
    // does not fit, so a new field may need a larger buffer.
    std::snprintf(buf, sizeof buf,
                  ", \"r_dh_imu_deg\": %.3f, \"r_rx_imu_deg\": %.3f, \"rx_n\": %llu, \"rx_sig21\": %.3f, \"grav_y\": %.3f, "
                  "\"grav_flip\": %s, \"grav_weak\": %s",
                  dh, rx, static_cast<unsigned long long>(found.rx.rx_n), found.rx.rx_sig21, found.finger.grav_y,
                  found.finger.grav_flip ? "true" : "false", found.finger.grav_weak ? "true" : "false");
    print_job(g, mode,
              "\"r_dh_imu\": " + json_matrix(found.finger.r_dh_imu) + ", \"r_rx_imu\": " +
                  json_matrix(found.rx.r_rx_imu) + buf);
    EXPECT_LT(dh, 3.0);
    EXPECT_LT(rx, 2.0);
    EXPECT_FALSE(found.finger.grav_flip);
    // The weak-gravity flag must be set in the palm-side case and clear in the five palm-down
    // ones.
    EXPECT_EQ(found.finger.grav_weak, facing == "palm-side");
  });
}

INSTANTIATE_TEST_SUITE_P(EachFinger, ImuMountFinger,
                         ::testing::Values(FingerCase{0, "palm-down"}, FingerCase{1, "palm-down"},
                                           FingerCase{2, "palm-down"}, FingerCase{3, "palm-down"},
                                           FingerCase{4, "palm-down"}, FingerCase{1, "palm-side"}),
                         [](const auto& info) {
                           // Finger 1 appears twice, so the facing is needed to keep test names
                           // unique; it is mapped to a word because GoogleTest names cannot
                           // contain a hyphen.
                           std::string name(sim::kWearFingers[info.param.finger]);
                           return name + (info.param.facing == "palm-side" ? "PalmSide" : "PalmDown");
                         });

TEST_F(MountedGloves, PlantedFingertipsGiveThePalmMountingWhenTheHandTurnsAboutThreeAxes) {
  on_both(gloves_, [&](Glove& g) {
    SCOPED_TRACE(g.name);
    const Recording r = record(g, "imu_palm three-axis", kPalmUs);
    const auto truth = g.sim->imu_mount_truth();
    ASSERT_TRUE(truth);
    const auto result = run(g, r, algorithms::ImuMountPalmJob{}, 0);
    ASSERT_TRUE(result) << algorithms::to_string(result.error());
    const auto& palm = std::get<algorithms::PalmMountCalib>(*result);
    const double deg = degrees_between(palm.rotation, truth->b_palm_planted);
    char buf[160];
    std::snprintf(buf, sizeof buf, ", \"b_palm_planted_deg\": %.3f, \"n_pairs\": %llu, \"sig21\": %.3f", deg,
                  static_cast<unsigned long long>(palm.n_pairs), palm.sig21);
    print_job(g, "imu_palm three-axis", "\"b_palm_planted\": " + json_matrix(palm.rotation) + buf);
    EXPECT_LT(deg, 2.0);
  });
}

// With a single turning axis, the rotation about that axis stays undetermined, so the job must
// report degeneracy instead of returning a mounting.
TEST_F(MountedGloves, APalmTurnedAboutOneAxisIsDegenerate) {
  on_both(gloves_, [&](Glove& g) {
    SCOPED_TRACE(g.name);
    const Recording r = record(g, "imu_palm one-axis", kPalmUs);
    const auto result = run(g, r, algorithms::ImuMountPalmJob{}, 0);
    // Must pass before error() is read, which holds a value only on failure.
    ASSERT_FALSE(result);
    print_job(g, "imu_palm one-axis", "\"error\": \"" + json_escaped(algorithms::to_string(result.error())) + "\"");
    EXPECT_TRUE(std::holds_alternative<algorithms::ImuMountDegenerate>(result.error()))
        << algorithms::to_string(result.error());
  });
}

TEST_F(MountedGloves, AFidgetingHandHasNoProtocolPhases) {
  on_both(gloves_, [&](Glove& g) {
    SCOPED_TRACE(g.name);
    const Recording r = record(g, "fidget", 4'000'000);
    const auto result = run(g, r, algorithms::ImuMountFingerJob{1}, 2);
    ASSERT_FALSE(result);
    const std::string text = algorithms::to_string(result.error());
    print_job(g, "fidget", "\"error\": \"" + json_escaped(text) + "\"");
    // Asserted, not just expected: std::get on another alternative would throw, and an exception
    // leaving this thread ends the whole test program.
    ASSERT_TRUE(std::holds_alternative<algorithms::ImuMountMessage>(result.error())) << text;
    // The start and the tail of the message are matched separately, leaving the number of phases
    // detected between them free.
    EXPECT_TRUE(std::get<algorithms::ImuMountMessage>(result.error()).text.starts_with("only ")) << text;
    EXPECT_NE(text.find("motion phase(s) detected (need 2: flexion then abduction)"), std::string::npos) << text;
  });
}

}  // namespace
}  // namespace live_imu_mount_test
}  // namespace zarn::sdk::test
