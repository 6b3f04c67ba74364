// The glove's IMU-mount lookup: stored values first, then the side's built-in default, else nothing.
#include "devices/zarn_glove/imu_mount.hpp"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <zarn/nlohmann_json.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "params/toml_text.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sim/device_model.hpp"
#include "zarn/sim/glove_truth.hpp"

namespace zarn::sdk::glove {
namespace imu_mount_test {  // its own names in the unity unit it shares
namespace {

namespace log = rt::log;

// Looks up IMU mounting matrices by side and key and checks both the values returned and the log
// line naming where they came from. A list of nine numbers in the parameter store wins; otherwise
// the side's built-in text supplies the matrix, and an unusable key gives nothing. Two tests use
// the matrices as geometry, comparing the left with the right defaults and the defaults with the
// simulated gloves. The final test reads the built-in texts directly, pinning their layout as well
// as their content.
constexpr std::string_view kSn = "ZG1K0001";

// Holds no mountings, so lookups fall through to the built-in defaults. The serial matters because
// the log lines and the store's file name quote it.
SdkParamStorePtr empty_store() { return param_store_new_empty(std::string(kSn), "tester", kGloveDeviceType); }

ParamArray numbers(std::initializer_list<ParamValue> values) { return ParamArray(values); }

// The nine numbers are stored row by row: element 5 lands in row 1, column 2.
Eigen::Matrix3d matrix(const ImuMountMatrix& m) {
  Eigen::Matrix3d out;
  for (int i = 0; i < 9; ++i) out(i / 3, i % 3) = m[static_cast<std::size_t>(i)];
  return out;
}

TEST(ImuMount, DefaultsOfEachSide) {
  const auto store = empty_store();
  log::Capture cap;
  EXPECT_EQ(imu_mount_param(*store, Handedness::Right, "index.bogus"), std::nullopt);
  // The built-in text does have a `meta` entry, but it holds a string rather than a matrix, so the
  // lookup treats it like an unknown key.
  EXPECT_EQ(imu_mount_param(*store, Handedness::Right, "meta"), std::nullopt);
  // Must come before the valid lookups below, since each of those logs its source.
  EXPECT_TRUE(cap.records().empty());

  // Compared for exact equality, so the default must reach the caller without rounding or
  // renormalising.
  const ImuMountMatrix right_index = {-0.01037083926, 0.9191661757, -0.3937333961, -0.1647322716, 0.3868041562,
                                      0.90732895,     0.986283795,  0.07427035946, 0.1474048484};
  EXPECT_EQ(imu_mount_param(*store, Handedness::Right, "index.r_dh_imu"), right_index);
  EXPECT_TRUE(cap.contains(log::Level::Info, kImuMountTarget,
                           "imu_mount: index.r_dh_imu <- built-in right-hand default (glove ZG1K0001; not calibrated; "
                           "run calibrate_imu_mount for best accuracy)"));
  // The first and last elements are enough to tell that the left text was read and that the order
  // was kept.
  const auto left_emf = imu_mount_param(*store, Handedness::Left, "palm.b_palm_emf");
  ASSERT_TRUE(left_emf);
  EXPECT_EQ((*left_emf)[0], -0.9905389103);
  EXPECT_EQ((*left_emf)[8], 0.1727196836);
  EXPECT_TRUE(cap.contains(log::Level::Info, kImuMountTarget, "imu_mount: palm.b_palm_emf <- built-in left-hand"));

  // Each side's text holds every mounting, and each is a rotation to the precision it was written with.
  std::vector<std::string> keys = {"palm.b_palm", "palm.b_palm_emf", "palm.b_palm_planted"};
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    for (const char* which : {"r_dh_imu", "r_rx_imu"}) keys.push_back(std::string(finger) + "." + which);
  }
  for (const Handedness side : {Handedness::Left, Handedness::Right}) {
    const char* name = side == Handedness::Left ? "left " : "right ";
    // Three palm keys and two for each of five fingers make 13 mountings per side.
    for (const std::string& key : keys) {
      const auto m = imu_mount_param(*store, side, key);
      ASSERT_TRUE(m) << name << key;
      const Eigen::Matrix3d r = matrix(*m);
      // RᵀR equals the identity when the columns have unit length and are perpendicular; the norm
      // gathers the error of all nine entries into one number.
      EXPECT_LT((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 1e-8) << name << key;
    }
  }
}

// Multiplying by `a` on the left negates row 1 and by `b` on the right negates column 0. Entry (1,
// 0) is negated twice and keeps its sign, while the other entries of that row and column change
// theirs. Each factor alone is a reflection, but the two together turn a rotation into a rotation.
TEST(ImuMount, TheRightDefaultMirrorsTheLeftReference) {
  const auto store = empty_store();
  const Eigen::Matrix3d a = Eigen::Vector3d(1, -1, 1).asDiagonal();
  const Eigen::Matrix3d b = Eigen::Vector3d(-1, 1, 1).asDiagonal();
  for (const std::string key : {"thumb.r_rx_imu", "index.r_rx_imu", "middle.r_rx_imu", "ring.r_rx_imu",
                                "pinky.r_rx_imu", "palm.b_palm", "palm.b_palm_emf", "palm.b_palm_planted"}) {
    const auto left = imu_mount_param(*store, Handedness::Left, key);
    const auto right = imu_mount_param(*store, Handedness::Right, key);
    ASSERT_TRUE(left && right) << key;
    // The bound applies to the largest single entry, so one wrong sign cannot be hidden by eight
    // good values.
    EXPECT_LT((a * matrix(*left) * b - matrix(*right)).cwiseAbs().maxCoeff(), 1e-9) << key;
  }
}

// The simulated gloves, whose true mountings the live tests store, name their segment axes as the factory reference
// gloves' calibrations do. Their IMUs sit elsewhere on their coils, so compare the segment's frame seen from the
// receiver coil (r_dh_imu · r_rx_imuᵀ): the reference hands differ from the simulated one by up to 35°, while a
// segment frame turned half about its flexion axis (the abduction read the other way) is off by 145° or more.
TEST(ImuMount, SimulatedGlovesNameTheirSegmentsAsTheReferenceGlovesDo) {
  const auto store = empty_store();
  for (const Handedness side : {Handedness::Left, Handedness::Right}) {
    sim::Identity id;
    id.type = sim::DeviceType::Glove;
    // The simulator has its own handedness type, so the side is translated explicitly.
    id.hand = side == Handedness::Right ? sim::Handedness::Right : sim::Handedness::Left;
    const auto truth = sim::DeviceModel(id, 1, 7).imu_mount_truth();
    ASSERT_TRUE(truth);
    for (std::size_t f = 0; f < 5; ++f) {
      static constexpr const char* kFingers[] = {"thumb", "index", "middle", "ring", "pinky"};
      SCOPED_TRACE(std::string(kFingers[f]) + (side == Handedness::Right ? " right" : " left"));
      const auto r_dh = imu_mount_param(*store, side, std::string(kFingers[f]) + ".r_dh_imu");
      const auto r_rx = imu_mount_param(*store, side, std::string(kFingers[f]) + ".r_rx_imu");
      ASSERT_TRUE(r_dh && r_rx);
      // How the IMU sits on the finger cancels here: if both matrices gain the same extra turn Q
      // on the right, (r_dh·Q)(r_rx·Q)ᵀ is still r_dh·r_rxᵀ.
      const Eigen::Matrix3d reference = matrix(*r_dh) * matrix(*r_rx).transpose();
      const Eigen::Matrix3d simulated = matrix(truth->r_dh_imu[f]) * matrix(truth->r_rx_imu[f]).transpose();
      const Eigen::Matrix3d between = reference * simulated.transpose();
      // The trace of a rotation by θ is 1 + 2·cos θ, so a trace of 3 gives 0° and a trace of 1
      // gives 90°. Rounding can push the cosine slightly past ±1, where acos returns NaN; the
      // clamp prevents that.
      const double degrees = std::acos(std::clamp((between.trace() - 1) / 2, -1.0, 1.0)) * 180 / std::numbers::pi;
      // Sits above the 35° by which real hands differ and far below the 145° of a flipped segment
      // frame.
      EXPECT_LT(degrees, 45.0);
    }
  }
}

// A stored value counts only as a list of exactly nine numbers, with integers and floats mixed
// freely. One bad element rejects the whole list, and the lookup then falls back to the default
// instead of failing.
TEST(ImuMount, StoredValues) {
  const auto identity = numbers({1, 0, 0, 0, 1, 0, 0, 0, 1});
  struct Case {
    std::string name;
    ParamValue stored;
    bool used;
  };
  const Case cases[] = {
      {"integers 0 and 1", identity, true},
      {"floats and integers", numbers({1.0, 0, 0.0, 0, 1.0, 0, 0, 0, 1}), true},
      {"eight numbers", numbers({1, 0, 0, 0, 1, 0, 0, 0}), false},
      {"ten numbers", numbers({1, 0, 0, 0, 1, 0, 0, 0, 1, 0}), false},
      {"a text element", numbers({1, 0, 0, 0, 1, 0, 0, 0, "1"}), false},
      {"a boolean element", numbers({1, 0, 0, 0, 1, 0, 0, 0, true}), false},
      {"not a list", ParamValue(1.0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = empty_store();
    // The store accepts the malformed values too; it is the lookup that turns them down.
    ASSERT_TRUE(store->set("imu_mount.ring.r_dh_imu", c.stored));
    log::Capture cap;
    const auto got = imu_mount_param(*store, Handedness::Left, "ring.r_dh_imu");
    ASSERT_TRUE(got);
    // Works as a marker because the built-in left ring matrix is not the identity, so an identity
    // result can only have come from the store.
    const bool stored_used = *got == ImuMountMatrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(stored_used, c.used);
    // Together with the check below, exactly one of the two sources must be logged, and it must
    // agree with the matrix returned.
    EXPECT_EQ(cap.contains(log::Level::Info, kImuMountTarget,
                           "imu_mount: ring.r_dh_imu <- user store params/ZG1K0001.toml"),
              c.used);
    EXPECT_EQ(cap.contains(log::Level::Info, kImuMountTarget, "imu_mount: ring.r_dh_imu <- built-in left-hand"),
              !c.used);
  }
  // A stored value stands even where the side has no default.
  const auto store = empty_store();
  ASSERT_TRUE(store->set("imu_mount.palm.b_palm_emf", identity));
  EXPECT_EQ(imu_mount_param(*store, Handedness::Right, "palm.b_palm_emf"), (ImuMountMatrix{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(ImuMount, DefaultTextsAsWritten) {
  const std::string_view left = imu_mount_default_text(Handedness::Left);
  const std::string_view right = imu_mount_default_text(Handedness::Right);
  EXPECT_TRUE(left.starts_with("# imu_mount left-hand default extrinsics (IMU mounting constants for the EMF-IMU "
                               "fusion). Source: factory reference left glove, calibrated 2026-09-03.\n"));
  EXPECT_TRUE(right.starts_with("# imu_mount right-hand default extrinsics (IMU mounting constants for the EMF-IMU "
                                "fusion). Source: factory reference right glove, calibrated 2026-09-03.\n"));
  // Table order and array layout of each text.
  const auto order = [](std::string_view text) {
    std::string out;
    for (std::size_t at = text.find("\n[imu_mount."); at != std::string_view::npos;
         at = text.find("\n[imu_mount.", at + 1)) {
      // The marker "\n[imu_mount." is 12 characters long, so the name starts at `at + 12` and runs
      // to the closing bracket: "\n[imu_mount.index]" yields "index". The leading newline keeps
      // mentions inside comments or values from matching.
      out += text.substr(at + 12, text.find(']', at) - at - 12);
      out += ' ';
    }
    return out;
  };
  // The left text lists its tables alphabetically, the right one from thumb to pinky with the palm
  // last.
  EXPECT_EQ(order(left), "index middle palm pinky ring thumb ");
  EXPECT_EQ(order(right), "thumb index middle ring pinky palm ");
  // The left text puts each number on a line of its own, while the right one keeps them on the
  // same line as the key.
  EXPECT_NE(left.find("r_dh_imu = [\n    -0.2135758114720415,\n"), std::string_view::npos);
  EXPECT_NE(right.find("r_dh_imu = [-0.01037083926, 0.9191661757, "), std::string_view::npos);

  for (const std::string_view text : {left, right}) {
    const auto table = read_toml_document(text);
    ASSERT_TRUE(table) << table.error();
    const auto meta = param_table_get_path(*table, "imu_mount.meta");
    ASSERT_TRUE(meta && meta->get_if<std::string>());
    // The metadata is JSON held inside a TOML string, so it is parsed a second time; malformed
    // JSON throws and fails the test.
    const auto json = nlohmann::json::parse(*meta->get_if<std::string>());
    // The two sides carry different metadata fields, so each is checked for its own.
    if (text == left) {
      EXPECT_EQ(json["source"], "calibrate_imu_mount");
      EXPECT_EQ(json["palm"], true);
      EXPECT_EQ(json["fingers"].size(), 5u);
    } else {
      EXPECT_TRUE(json.contains("source") && json.contains("created") && json.contains("abd_fix"));
    }
  }
  for (const std::string_view text : {left, right}) {
    const auto palm = param_table_get_path(*read_toml_document(text), "imu_mount.palm");
    ASSERT_TRUE(palm && palm->is_table());
    // The three palm mountings are the ones listed in DefaultsOfEachSide; adding another means
    // updating both places.
    EXPECT_EQ(palm->get_if<ParamTable>()->size(), 3u);
  }
}

}  // namespace
}  // namespace imu_mount_test
}  // namespace zarn::sdk::glove
