// The "calibrate_imu_mount" executor through the SDK manager against a simulated right glove whose IMUs sit turned
// on their segments (mount seed 7): the simulated wearer follows each step as its events ask, and the stored
// rotations are those of the simulator's truth. Each stored matrix prints one JSON line with its angle to the truth.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cstdio>
#include <zarn/nlohmann_json.hpp>
#include <numbers>

#include "glove/live_support.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/execute/builder.hpp"
#include "zarn/sim/wear_mode.hpp"
#include "zarn/testkit/wait.hpp"

namespace zarn::sdk::test {
namespace {

using namespace std::chrono_literals;
using Matrix = std::array<double, 9>;
namespace log = rt::log;

// The nine numbers are stored row by row, so number i goes to row i / 3 and column i % 3: number 5
// lands in row 1, column 2. Eigen stores columns first by default, and copying the block as it is
// would give the transpose.
Eigen::Matrix3d eigen_of(const Matrix& m) {
  Eigen::Matrix3d out;
  for (int i = 0; i < 9; ++i) out(i / 3, i % 3) = m[static_cast<std::size_t>(i)];
  return out;
}

// Turns a back and applies b, then takes the angle of what remains, in degrees: 0 for equal
// rotations, 180 at most. The transpose stands for the inverse, so both arguments must be true
// rotations.
double degrees_between(const Matrix& a, const Matrix& b) {
  return Eigen::AngleAxisd(eigen_of(a).transpose() * eigen_of(b)).angle() * 180 / std::numbers::pi;
}

// Gives nothing when the key is absent, is not a list, or has other than nine entries, so a caller
// can tell a missing matrix from a wrong one.
std::optional<Matrix> stored_matrix(const SdkParamStore& store, const std::string& key) {
  const auto v = store.get(key);
  const ParamArray* list = v ? v->get_if<ParamArray>() : nullptr;
  if (!list || list->size() != 9) return std::nullopt;
  Matrix m{};
  // An entry that is not a number becomes NaN, which then fails the orthonormality check made on
  // the matrix.
  for (std::size_t i = 0; i < 9; ++i) m[i] = (*list)[i].as_number().value_or(NAN);
  return m;
}

class MountedGlove : public GloveLive {
 protected:
  void configure(sim::SimOptions& o) override {
    o.imu_mount_seed = 7;
    // A whole run takes most of a minute: a heartbeat a loaded machine can keep up with.
    o.heartbeat_grant_ms = 1000;
  }

  // A fatal failure in the base SetUp returns from that function only, so it has to be checked
  // here before going on.
  void SetUp() override {
    GloveLive::SetUp();
    if (HasFatalFailure()) return;
    rt::RuntimeOptions options;
    options.workers = 4;
    auto r = rt::Runtime::multi_thread(std::move(options));
    ASSERT_TRUE(r);
    rt_ = *r;
  }
  // The base is torn down first, while the runtime still works, and the runtime is stopped after
  // it. The handle is empty when SetUp ended early, hence the check.
  void TearDown() override {
    GloveLive::TearDown();
    if (rt_) rt_->shutdown(10s);
  }

  // The wearer takes each step's protocol as the step's first event of an attempt asks for rest.
  ExecuteResult run_worn(Glove& g, ExecuteBuilder b, std::vector<ExecutorFeedback>& events) {
    // The callback needs the last state from one event to the next, so it is kept in a shared
    // object that the callback owns. The glove and the event list are captured by reference, which
    // holds because block_on returns only when the execution has its result.
    auto previous = std::make_shared<std::string>();
    b.on_feedback([&g, &events, previous](ExecutorFeedback e) {
      const std::string state = typed_fields_get_string(e, "state").value_or("");
      // Only the change into waiting_rest starts the wearer, since the state is reported many
      // times per attempt and starting at each event would restart the movement. After a
      // step_failed the next waiting_rest is a change again, so a new attempt gets a new movement.
      if (state == "waiting_rest" && *previous != "waiting_rest") {
        const std::string step = typed_fields_get_string(e, "step_name").value_or("");
        // For the index step this gives "imu_finger index palm-down"; the palm has one fixed mode.
        const std::string mode = step == "palm" ? "imu_palm three-axis" : "imu_finger " + step + " palm-down";
        auto parsed = sim::parse_wear_mode(mode);
        EXPECT_TRUE(parsed) << mode;
        if (parsed) {
          EXPECT_TRUE(g.sim->wear(*parsed));
        }
      }
      *previous = state;
      events.push_back(std::move(e));
    });
    return rt_->block_on(execute_into_future(std::move(b)));
  }

  rt::RuntimeHandle rt_;
};

// The refusals of the executor's parameters come before any stream is opened.
TEST_F(MountedGlove, CalibrateImuMountRefusesBadParametersBeforeSubscribing) {
  Glove& g = gloves_[1];
  struct Case {
    // The builder's with_ calls consume it, so each case takes a builder by value and hands back
    // the changed one.
    std::function<ExecuteBuilder(ExecuteBuilder)> with;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](ExecuteBuilder b) { return std::move(b).with_string("fingers", "Index"); },
       R"(unknown finger 'Index' (expected one of ["thumb", "index", "middle", "ring", "pinky"]))"},
      {[](ExecuteBuilder b) { return std::move(b).with_string("fingers", "").with_bool("palm", false); },
       "nothing to calibrate: fingers empty and palm=false"},
      {[](ExecuteBuilder b) { return std::move(b).with_f64("rho", 1.5); }, "rho must be in [0, 1]"},
      {[](ExecuteBuilder b) { return std::move(b).with_f64("rho", NAN); }, "rho must be in [0, 1]"},
      {[](ExecuteBuilder b) { return std::move(b).with_f64("grav_up_sign", 0.5); }, "grav_up_sign must be +1 or -1"},
      {[](ExecuteBuilder b) { return std::move(b).with_f64("step_timeout_s", 0); },
       "step_timeout_s must be in (0, 3600]"},
      {[](ExecuteBuilder b) { return std::move(b).with_f64("step_timeout_s", 3600.5); },
       "step_timeout_s must be in (0, 3600]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new builder is made for each case, because running an execution uses it up.
    const auto r = rt_->block_on(execute_into_future(c.with(execute_builder_new(*g.device, "calibrate_imu_mount"))));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Execute error [calibrate_imu_mount] (0x4305): " + c.message);
    // The simulator lists its open streams, so a subscription made before the refusal would show
    // up here by its path.
    for (const auto& s : g.sim->streams()) {
      EXPECT_EQ(s.path.find("imu"), std::string::npos) << s.path;
      EXPECT_EQ(s.path.find("emf"), std::string::npos) << s.path;
    }
  }
}

// Runs two fingers and the palm from request to stored file, compares the results with the
// simulator's truth, and then checks that a new kf_imu subscription picks the stored values up.
TEST_F(MountedGlove, CalibrateImuMountStoresTheTrueMountingsOfTheWornGlove) {
  Glove& g = gloves_[1];
  ASSERT_TRUE(g.right);
  log::Capture logs;
  std::vector<ExecutorFeedback> events;
  auto result = run_worn(g,
                         execute_builder_new(*g.device, "calibrate_imu_mount")
                             .with_string("fingers", "index,thumb")
                             .with_bool("palm", true),
                         events);
  ASSERT_TRUE(result) << result.error().to_string();
  const auto summary = nlohmann::json::parse(result->summary);
  EXPECT_EQ(summary["steps_done"], nlohmann::json::parse(R"(["index","thumb","palm"])"));
  EXPECT_EQ(summary["sn"], "ZG1K5902");
  EXPECT_EQ(summary["store_keys"],
            nlohmann::json::parse(R"(["imu_mount.index.r_dh_imu","imu_mount.index.r_rx_imu",
                                      "imu_mount.palm.b_palm_planted","imu_mount.thumb.r_dh_imu",
                                      "imu_mount.thumb.r_rx_imu","imu_mount.meta"])"));
  std::size_t done = 0;
  for (const auto& e : events) done += typed_fields_get_string(e, "state") == "step_done";
  EXPECT_EQ(done, 3u);

  const auto truth = g.sim->imu_mount_truth();
  ASSERT_TRUE(truth);
  struct Stored {
    std::string key;
    Matrix truth;
  };
  // The truth arrays use the finger numbers, so thumb is 0 and index is 1, whatever order the
  // steps ran in.
  const std::vector<Stored> stored = {{"imu_mount.index.r_dh_imu", truth->r_dh_imu[1]},
                                      {"imu_mount.index.r_rx_imu", truth->r_rx_imu[1]},
                                      {"imu_mount.thumb.r_dh_imu", truth->r_dh_imu[0]},
                                      {"imu_mount.thumb.r_rx_imu", truth->r_rx_imu[0]},
                                      {"imu_mount.palm.b_palm_planted", truth->b_palm_planted}};
  const SdkParamStore& store = *g.device->param_store();
  for (const auto& s : stored) {
    SCOPED_TRACE(s.key);
    const auto m = stored_matrix(store, s.key);
    ASSERT_TRUE(m);
    const Eigen::Matrix3d r = eigen_of(*m);
    // A rotation times its transpose is the identity, and its determinant is +1, which rules out a
    // mirrored matrix. Both must hold before the angle to the truth means anything.
    EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_NEAR(r.determinant(), 1.0, 1e-9);
    const double deg = degrees_between(*m, s.truth);
    std::printf("{\"key\": \"%s\", \"deg_to_truth\": %.3f}\n", s.key.c_str(), deg);
    std::fflush(stdout);
    EXPECT_LT(deg, 5.0);
  }

  // Reading through the device must give the same nine numbers in the same order as reading the
  // store directly.
  const auto read_back = g.device->get_typed<std::vector<double>>("imu_mount.index.r_dh_imu");
  ASSERT_TRUE(read_back) << read_back.error().to_string();
  const auto index = stored_matrix(store, "imu_mount.index.r_dh_imu");
  ASSERT_TRUE(index);
  EXPECT_EQ(*read_back, std::vector<double>(index->begin(), index->end()));

  EXPECT_TRUE(logs.contains(log::Level::Info, "zarn_sdk::execute::executors::calibrate_imu_mount",
                            "calibrate_imu_mount: imu_mount.* written for ZG1K5902 (user ); running KF instances "
                            "reload on next subscribe"));
  // Cleared so that the wait below can only be met by a message logged after the run.
  logs.clear();
  // The mounting is loaded when a kf_imu topic is subscribed. The result stays in a variable so
  // that the subscription lives through the wait.
  auto kf = device_subscribe_typed<core::schemas::ImuData>(*g.device, "kf_imu/index");
  ASSERT_TRUE(kf) << kf.error().to_string();
  // The load may be logged after the subscribe call has returned, so the message is polled for
  // instead of checked once.
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        return logs.contains(log::Level::Info, "zarn_sdk::devices::zarn_glove::imu_mount",
                             "imu_mount: index.r_dh_imu <- user store params/ZG1K5902.toml");
      },
      30s));
}

}  // namespace
}  // namespace zarn::sdk::test
