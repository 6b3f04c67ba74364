// The tactile_residual and tactile_binary factories called as the hub calls them, on real broadcast channels,
// with the landed calibrator and a model directory its trainer wrote from a synthetic bag.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/latest_joint_angles.hpp"
#include "devices/zarn_glove/handlers/tactile_residual.hpp"
#include "devices/zarn_glove/tactile_api.hpp"
#include "glove/handler_support.hpp"
#include "glove/live_support.hpp"
#include "zarn/core/schemas/hand_pose.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/subscription/stream_stats.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/tactile_calibrator/train.hpp"

namespace zarn::sdk::glove {
namespace tactile_contact_test {  // its own names in the unity unit it shares
namespace {

namespace fs = std::filesystem;
namespace log = rt::log;
namespace tc = tactile_calibrator;
using core::schemas::TactileBinary;
using core::schemas::TactileFrame;
using core::schemas::TactileResidual;

constexpr std::string_view kResidualTarget = "zarn_sdk::devices::zarn_glove::handlers::tactile_residual";
constexpr std::string_view kBinaryTarget = "zarn_sdk::devices::zarn_glove::handlers::tactile_binary";

// A hand moving smoothly at 100 Hz whose pressures follow its joints.
tc::TactileBag bag(std::uint32_t frames) {
  tc::TactileBag b;
  b.pose = "flat";
  b.hand_side = "left";
  b.recorded_at = "2026-03-05T07:08:09Z";
  b.frames = frames;
  std::mt19937 gen(1);
  std::normal_distribution<float> noise(0.0f, 0.005f);
  for (std::uint32_t f = 0; f < frames; ++f) {
    b.t.push_back(0.01 * f);
    for (std::size_t j = 0; j < 20; ++j) b.qpos.push_back(0.6 * std::sin(0.007 * f * (1.0 + 0.1 * j) + j));
    const double* q = b.qpos.data() + std::size_t{f} * 20;
    for (std::size_t p = 0; p < 744; ++p) {
      b.pressure.push_back(0.3f + 0.25f * static_cast<float>(q[p % 20]) + noise(gen));
    }
  }
  return b;
}

// A model the trainer made, once per test run.
const fs::path& trained_model() {
  static const fs::path dir = [] {
    const fs::path out = fs::temp_directory_path() / ("zarn-contact-model-" + std::to_string(::getpid())) / "trained_model";
    fs::remove_all(out.parent_path());
    const std::vector<tc::TactileBag> bags = {bag(200)};
    tc::TrainConfig config;
    config.max_epoch = 2;
    auto r = tc::train_contact_model(bags, out, "ZG1", config);
    EXPECT_TRUE(r) << r.error().display();
    return out;
  }();
  return dir;
}

TactileFrame frame(std::uint64_t t_us, std::size_t n = 744) {
  TactileFrame f;
  f.header.timestamp_us = t_us;
  f.header.seq = static_cast<std::uint32_t>(t_us % 100000);
  for (std::size_t p = 0; p < n; ++p) f.data.push_back(p % 7 == 0 ? -1.0f : 0.4f + 0.001f * static_cast<float>(p % 5));
  return f;
}

void set_angles(const std::string& serial, std::uint64_t t_us) {
  auto a = std::make_shared<core::schemas::HandJointAngles>();
  a->header.timestamp_us = t_us;
  for (int f = 0; f < 5; ++f) {
    core::schemas::FingerJointAngles fa;
    for (int i = 0; i < 5; ++i) fa.angles[i] = 0.1 * (f + i);
    a->fingers.push_back(fa);
  }
  latest_hand_joint_angles_set(serial, a);
}

bool is_fallback(const TactileResidual& r, const TactileFrame& f) {
  for (std::size_t p = 0; p < r.data.size(); ++p) {
    if (r.data[p] != (f.data[p] < 0 ? -1.0f : 0.0f)) return false;
  }
  return true;
}

class TactileContact : public GloveHandlers {
 protected:
  void SetUp() override { store_ = store("frank"); }
  fs::path model_dir() const { return user_tactile_model_paths("frank", serial_)->dir; }
  void install_trained() {
    fs::create_directories(model_dir().parent_path());
    fs::copy(trained_model(), model_dir(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  struct Pipe {
    rt::broadcast::Sender<HubMessage> in;
    Receiver out;
  };
  Pipe start(VirtualHandlerFactory factory) {
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
    auto out = factory(std::move(rx), store_, {}, rt_);
    EXPECT_TRUE(out);
    return {std::move(tx), std::move(*out)};
  }
  void TearDown() override { latest_hand_joint_angles_remove(serial_); }

  SdkParamStorePtr store_;
  rt::RuntimeHandle rt_ = runtime();
};

TEST_F(TactileContact, FreshJointAnglesAreUsedAndStaleOnesFallBack) {
  install_trained();
  auto p = start(tactile_residual_factory);
  struct Case {
    std::uint64_t angles_us, frame_us;
    bool used;
  };
  const Case cases[] = {
      {1'000'000, 1'150'000, true},  {1'000'000, 1'150'001, false}, {1'000'000, 0, false},
      {0, 1'000'000, false},         {1'200'000, 1'150'000, true},  // angles newer than the frame are fresh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.angles_us) + " / " + std::to_string(c.frame_us));
    set_angles(serial_, c.angles_us);
    const auto f = frame(c.frame_us);
    ASSERT_TRUE(p.in.send(message_of(f)));
    const auto r = next_of<TactileResidual>(p.out);
    EXPECT_EQ(r.header, f.header);
    ASSERT_EQ(r.data.size(), 744u);
    EXPECT_EQ(!is_fallback(r, f), c.used);
    const auto latest = latest_tactile_residual_get(serial_);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->record, r);
    EXPECT_EQ(latest->z.size(), 744u);
  }
}

TEST_F(TactileContact, WithoutJointAnglesEveryResidualFollowsTheRawSign) {
  auto p = start(tactile_residual_factory);  // no model either: the empty one
  for (std::uint64_t t : {1000u, 2000u, 3000u}) {
    const auto f = frame(t);
    ASSERT_TRUE(p.in.send(message_of(f)));
    EXPECT_TRUE(is_fallback(next_of<TactileResidual>(p.out), f));
  }
}

TEST_F(TactileContact, QueuedFramesAreHandledAsTheNewestAndCountedAsLag) {
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(16);
  for (std::uint64_t t : {1000u, 2000u, 3000u}) ASSERT_TRUE(tx.send(message_of(frame(t))));
  auto before = stream_stats_entry(serial_, "tactile_residual")->dropped.load();
  auto out = tactile_residual_factory(std::move(rx), store_, {}, rt_);
  ASSERT_TRUE(out);
  EXPECT_EQ(next_of<TactileResidual>(*out).header.timestamp_us, 3000u);
  EXPECT_EQ(stream_stats_entry(serial_, "tactile_residual")->dropped.load() - before, 2u);
  ASSERT_TRUE(tx.send(message_of(frame(4000))));
  EXPECT_EQ(next_of<TactileResidual>(*out).header.timestamp_us, 4000u) << "the first item was the newest";
}

TEST_F(TactileContact, ALegacyFrameGivesNoResidualAndOneError) {
  log::Capture cap;
  auto p = start(tactile_residual_factory);
  const auto errors = [&] {
    return cap.count(log::Level::Error, kSharedTarget,
                     fmt::format("tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). "
                                 "sn={} topic=tactile schema_id=0x0100 actual=768 — rejecting (not "
                                 "derived/rendered/recorded as new contract)",
                                 serial_));
  };
  // One at a time: the handler drains to the newest frame.
  ASSERT_TRUE(p.in.send(message_of(frame(1000, 768))));
  ASSERT_TRUE(wait_for([&] { return errors() == 1; }));
  ASSERT_TRUE(p.in.send(message_of(frame(1500, 768))));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.out.try_recv()) << "no residual";
  ASSERT_TRUE(p.in.send(message_of(frame(2000))));
  EXPECT_EQ(next_of<TactileResidual>(p.out).header.timestamp_us, 2000u);
  EXPECT_EQ(errors(), 1u) << "logged on the change of class only";
  ASSERT_TRUE(p.in.send(message_of(frame(2500, 700))));
  ASSERT_TRUE(wait_for([&] {
    return cap.count(log::Level::Error, kSharedTarget,
                     fmt::format("tactile_len_mismatch: corrupt/unsupported tactile length. sn={} topic=tactile "
                                 "schema_id=0x0100 actual=700 expected=744 — rejecting",
                                 serial_)) == 1;
  }));
}

// The binary checks the newest residual, which lags the frames: its accepted length does not reset the frames'
// record, so a legacy layout is logged once however the two interleave.
TEST(TactileLengthClass, EachTopicKeepsItsOwnRecord) {
  log::Capture cap;
  const std::string sn = "ZG1T0951";
  EXPECT_EQ(check_tactile_frame_length(sn, "tactile", 0x100, 768), TactileLengthClass::Legacy);
  EXPECT_EQ(check_tactile_frame_length(sn, "tactile_binary", 0x8101, 744), TactileLengthClass::Accepted);
  EXPECT_EQ(check_tactile_frame_length(sn, "tactile", 0x100, 768), TactileLengthClass::Legacy);
  EXPECT_EQ(cap.count(log::Level::Error, kSharedTarget, "tactile_len_mismatch: legacy 768 firmware/recording detected"),
            1u);
}

// A model that names another grid: neither stream publishes, and each says so once.
TEST_F(TactileContact, AnIncompatibleModelFailsClosed) {
  install_trained();
  std::ifstream in(model_dir() / "contact.json");
  std::string json((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const auto at = json.find("744");
  ASSERT_NE(at, std::string::npos) << json;
  json.replace(at, 3, "768");
  std::ofstream(model_dir() / "contact.json") << json;

  log::Capture cap;
  auto residual = start(tactile_residual_factory);
  auto binary = start(tactile_binary_factory);
  for (std::uint64_t t = 1; t <= 5; ++t) {
    ASSERT_TRUE(residual.in.send(message_of(frame(1000 * t))));
    ASSERT_TRUE(binary.in.send(message_of(TactileResidual{})));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(residual.out.try_recv());
  EXPECT_FALSE(binary.out.try_recv());
  EXPECT_EQ(cap.count(log::Level::Error, kResidualTarget,
                      fmt::format("tactile_residual: contact model INCOMPATIBLE for sn={}: ", serial_)),
            1u);
  EXPECT_EQ(cap.count(log::Level::Error, kResidualTarget,
                      "; expected 744-dim (24x31). Fail-closed: NOT publishing residual until a 744-dim contact model "
                      "is provided (no all-zero 'no contact' output)."),
            1u);
  EXPECT_EQ(cap.count(log::Level::Error, kBinaryTarget,
                      fmt::format("tactile_binary: contact calibration INCOMPATIBLE for sn={}: ", serial_)),
            1u);
}

// Installing a good model over an incompatible one: the next model check, within 30 frames, reloads it.
TEST_F(TactileContact, AnInstalledModelIsPickedUpWithinThirtyFrames) {
  fs::create_directories(model_dir());
  std::ofstream(model_dir() / "contact.json") << "{";  // damaged
  log::Capture cap;
  auto p = start(tactile_residual_factory);
  // File times move in clock ticks: a model written within the same tick as the old one would look the same.
  std::this_thread::sleep_for(50ms);
  const fs::path staged = home_.path() / "staged";
  fs::copy(trained_model(), staged, fs::copy_options::recursive);
  ASSERT_TRUE(install_tactile_model("frank", serial_, store_.get(), staged));
  // Frames until the first residual. The handler takes frames that wait together as one (counted as lag), so the
  // frames it worked on are those sent less those dropped. Frames sent while it loads the model may be dropped
  // before the count is read: signed, since then more may be subtracted than came before that residual.
  const auto dropped = [&] { return stream_stats_entry(serial_, "tactile_residual")->dropped.load(); };
  const auto dropped_before = dropped();
  std::optional<TactileResidual> got;
  std::uint64_t t = 0;
  while (!got && t < 1000) {
    ASSERT_TRUE(p.in.send(message_of(frame(1000 * ++t))));
    std::this_thread::sleep_for(10ms);
    if (auto m = p.out.try_recv(); m && *m) got = core::deserialize_postcard<TactileResidual>(***m).value();
  }
  ASSERT_TRUE(got);
  // Frames sent while the model loads wait together; none of them came before the first residual's.
  const auto worked_on = static_cast<std::int64_t>(got->header.timestamp_us / 1000) -
                         static_cast<std::int64_t>(dropped() - dropped_before);
  EXPECT_LE(worked_on, 30) << "published within 30 frames";
  // Frames sent after that one may still be on their way (the newest of those waiting is always worked on): the
  // part below pairs each frame with its own residual, so it starts once the last frame sent has come out.
  for (auto last = got->header.timestamp_us; last != 1000 * t;) {
    last = next_of<TactileResidual>(p.out).header.timestamp_us;
    ASSERT_NE(last, 0u) << "the residuals ended before the last frame's";
  }
  EXPECT_EQ(cap.count(log::Level::Info, kResidualTarget,
                      fmt::format("tactile_residual: reloaded contact model for sn={} from Some(\"{}\")", serial_,
                                  model_dir().string())),
            1u);

  // A damaged replacement keeps the model in use and is retried every 30 frames.
  std::ofstream(model_dir() / "contact.json") << "{";
  fs::last_write_time(model_dir() / "contact.json", fs::file_time_type::clock::now() + std::chrono::seconds(10));
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(p.in.send(message_of(frame(1000 * ++t))));
    EXPECT_EQ(next_of<TactileResidual>(p.out).header.timestamp_us, 1000 * t);
  }
  EXPECT_EQ(cap.count(log::Level::Warn, kResidualTarget,
                      "tactile_residual: model reload rejected; will retry after the next poll"),
            2u);
}

TEST(TactileBinarySensitivity, ReadAsANumberClampedToItsRange) {
  struct Case {
    std::optional<ParamValue> value;
    float want;
  };
  const Case cases[] = {
      {ParamValue(10), 3.0f},          {ParamValue(10.0), 3.0f}, {ParamValue(2), 2.0f},
      {ParamValue(0.1), 0.5f},         {ParamValue(1.7), 1.7f},  {ParamValue(std::nan("")), 1.0f},
      {ParamValue("2.0"), 1.0f},       {ParamValue(true), 1.0f}, {std::nullopt, 1.0f},
  };
  for (const auto& c : cases) {
    auto s = param_store_new_empty("ZG1", "frank", 0);
    if (c.value) {
      ASSERT_TRUE(s->set("algorithms.tactile_binary.sensitivity", *c.value));
    }
    EXPECT_FLOAT_EQ(tactile_binary_sensitivity(*s), c.want);
  }
}

// The binary stream ticks on its input and takes the device's latest residual; it keeps that residual's header.
TEST_F(TactileContact, TheBinaryStreamFlagsTheLatestResidual) {
  install_trained();
  auto residual = start(tactile_residual_factory);
  auto binary = start(tactile_binary_factory);
  ASSERT_TRUE(binary.in.send(message_of(TactileResidual{})));  // nothing stored yet: no output
  const auto f = frame(5000);
  ASSERT_TRUE(residual.in.send(message_of(f)));
  (void)next_of<TactileResidual>(residual.out);
  ASSERT_TRUE(binary.in.send(message_of(TactileResidual{})));
  const auto b = next_of<TactileBinary>(binary.out);
  EXPECT_EQ(b.header, f.header);
  ASSERT_EQ(b.data.size(), 744u);
  for (std::size_t p = 0; p < 744; ++p) {
    ASSERT_EQ(b.data[p], f.data[p] < 0 ? -1.0f : 0.0f) << "no joint angles: never contact";
  }
  // The residual stream's end removes the entry.
  residual.in = rt::broadcast::channel<HubMessage>(1).first;
  ASSERT_TRUE(wait_for([&] { return !latest_tactile_residual_get(serial_); }));
}

// Against a simulated left glove, with the default SDK user's model directory of the device.
class GloveContactLive : public test::GloveLive {};

TEST_F(GloveContactLive, NothingWithAnIncompatibleModelUntilAGoodOneIsInstalled) {
  auto& g = gloves_[0];
  const std::string sn = "ZG1J5901";
  const auto dir = user_tactile_model_paths("", sn)->dir;
  fs::create_directories(dir.parent_path());
  fs::copy(trained_model(), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::ifstream in(dir / "contact.json");
  std::string json((std::istreambuf_iterator<char>(in)), {});
  in.close();
  json.replace(json.find("744"), 3, "768");
  std::ofstream(dir / "contact.json") << json;

  log::Capture cap;
  auto residual = device_subscribe_typed<TactileResidual>(*g.device, "tactile_residual");
  auto binary = device_subscribe_typed<TactileBinary>(*g.device, "tactile_binary");
  ASSERT_TRUE(residual && binary) << (residual ? "" : residual.error().to_string());
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(residual->try_recv()) << "fail-closed";
  EXPECT_FALSE(binary->try_recv()) << "fail-closed";

  std::this_thread::sleep_for(50ms);  // a model written within the same clock tick would look the same
  const auto staged = home_.path() / "staged";
  fs::copy(trained_model(), staged, fs::copy_options::recursive);
  ASSERT_TRUE(install_tactile_model("", sn, nullptr, staged));
  auto r = residual->blocking_recv();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->data.size(), 744u);
  auto b = binary->blocking_recv();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->data.size(), 744u);

  // A legacy layout stops the residual, with one ERROR.
  g.sim->set_tactile_layout(sim::TactileLayout::Legacy);
  const auto legacy = [&] {
    return cap.count(log::Level::Error, kSharedTarget,
                     "tactile_len_mismatch: legacy 768 firmware/recording detected; expected 744 (24x31). sn=" + sn +
                         " topic=tactile schema_id=0x0100 actual=768");
  };
  ASSERT_TRUE(wait_for(legacy));
  std::this_thread::sleep_for(300ms);
  while (residual->try_recv()) {
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(residual->try_recv()) << "no residual of legacy frames";
  EXPECT_EQ(legacy(), 1u);
  g.sim->set_tactile_layout(sim::TactileLayout::Current);
  EXPECT_TRUE(residual->blocking_recv());
}

}  // namespace
}  // namespace tactile_contact_test
}  // namespace zarn::sdk::glove
