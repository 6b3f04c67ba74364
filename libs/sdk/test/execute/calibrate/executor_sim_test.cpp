// The "calibrate" executor against simulated gloves: its checks before any data flows, and whole runs in which the
// simulated wearer takes each pose the events name, ending in a model of the wearer's own hand and a recording of
// the run read back by the outside MCAP reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <zarn/nlohmann_json.hpp>
#include <set>
#include <sstream>

#include "devices/zarn_glove/builtin_hand_urdf.hpp"
#include "execute/executors/calibrate/entry.hpp"
#include "glove/live_support.hpp"
#include "outside_reader.hpp"
#include "zarn/gauge/algo/kinematics/urdf_tree.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/execute/builder.hpp"
#include "zarn/sdk/user/registry.hpp"
#include "zarn/sim/wear_mode.hpp"

namespace zarn::sdk::test {
namespace {

using namespace std::chrono_literals;
namespace log = rt::log;

// Runs calibration requests against simulated gloves and compares the outcome with what the
// simulation knows to be true. The fixture supplies a runtime and a created user; a test makes
// that user current, builds a request and blocks until it ends, while a feedback callback moves
// the simulated hand into the pose the events name. The checks then draw on the returned summary
// or error, captured log records, the parameter store, the published model file and the run's
// recording. Cancelling and switching users happen on a second thread that waits for a log line.
bool logged(const log::Capture& cap, log::Level level, std::string_view text) {
  for (const auto& r : cap.records()) {
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// A matching record adds one however often the text occurs in it, because the condition is a bool
// added to the count.
std::size_t count_logged(const log::Capture& cap, log::Level level, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.level == level && r.message.find(text) != std::string::npos;
  return n;
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the bytes as they are on disk.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace fs = std::filesystem;
namespace reader = recording::mcap::testing;

// The SHA-256 of a file as an outside tool computes it.
std::string sha256sum(const fs::path& file) {
  // The quotes keep a path with spaces together as one shell argument.
  const std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  // A SHA-256 digest is 64 hex digits, and sha256sum prints it ahead of the file name, so reading
  // 64 bytes leaves the name out.
  char digest[65] = {};
  const std::size_t got = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  // If the tool printed nothing, `got` is 0 and the result is empty, which matches no digest.
  return std::string(digest, got);
}

// The calibration run directories under the default base of a home.
std::set<fs::path> recorded_runs(const fs::path& home) {
  std::set<fs::path> out;
  const fs::path base = home / ".zarn" / "calibration" / "recordings";
  // Before the first recording the base does not exist, and directory_iterator would throw on it.
  if (!fs::exists(base)) return out;
  for (const auto& entry : fs::directory_iterator(base)) out.insert(entry.path());
  return out;
}

// The one run directory that is new since `before`.
fs::path new_run(const fs::path& home, const std::set<fs::path>& before) {
  // All new directories are collected, so a run that left two fails the count just as one that
  // left none. With none, the empty path lets the caller stop with its own assertion.
  std::vector<fs::path> added;
  for (const auto& run : recorded_runs(home)) {
    if (!before.contains(run)) added.push_back(run);
  }
  EXPECT_EQ(added.size(), 1u);
  return added.empty() ? fs::path() : added.front();
}

// A missing manifest reads as empty text, on which parse throws, so the test fails instead of
// going on with an empty object.
nlohmann::json manifest_of(const fs::path& run) { return nlohmann::json::parse(read_file(run / "manifest.json")); }

// A whole run's recording: six complete steps, each file with its frames, /tf and the /tf_static baseline, and
// full.mcap, all read back; the manifest as the run ended.
void expect_recorded_run(const fs::path& run, const nlohmann::json& result, std::string_view status) {
  const auto manifest = manifest_of(run);
  EXPECT_EQ(manifest["status"], status);
  EXPECT_EQ(manifest["source"], "zarn_sdk");
  EXPECT_TRUE(manifest["warnings"].empty()) << manifest["warnings"].dump();
  EXPECT_EQ(manifest["full_recording"]["complete"], true);
  // ASSERT leaves this helper alone; the calling test carries on after it.
  ASSERT_EQ(manifest["steps"].size(), 6u) << manifest.dump(2);
  // full.mcap comes first and the step files follow in manifest order, so an index names the same
  // file in `files` and in `reports`.
  std::vector<fs::path> files{run / "full.mcap"};
  for (const auto& step : manifest["steps"]) {
    EXPECT_EQ(step["complete"], true) << step.dump();
    // A cancelled run has no summary to compare frame counts with, so its caller passes null.
    if (!result.is_null()) {
      EXPECT_EQ(step["effective_frames"], result["frames_per_pose"][step["pose_name"].get<std::string>()]);
    }
    files.push_back(run / step["file"].get<std::string>());
  }
  const auto reports = reader::read_many(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].string());
    ASSERT_FALSE(reports[i].contains("error")) << reports[i].dump();
    EXPECT_TRUE(reports[i]["problems"].empty()) << reports[i]["problems"].dump();
    // Looking up a channel that had no messages yields 0, so its absence shows as a failed
    // expectation.
    std::map<int, int> per_channel;
    for (const auto& m : reports[i]["stream"]["messages"]) ++per_channel[m["channelId"].get<int>()];
    EXPECT_GT(per_channel[1], 0) << "EMF frames";
    EXPECT_GT(per_channel[2], 0) << "/tf";
    EXPECT_GT(per_channel[3], 0) << "/tf_static";
  }
}

// How far a model is from the wearer's hand: the largest joint-origin distance (mm) and the transmitter base's
// largest roll, pitch or yaw difference (rad).
struct ModelDistance {
  double joint_mm = 0;
  double tx_rad = 0;
};

// The joints of `truth` are the ones walked: a joint missing from `model` fails the test, while an
// extra one in `model` goes unnoticed.
ModelDistance distance(std::string_view model, std::string_view truth) {
  auto a = gauge::read_urdf(model);
  auto b = gauge::read_urdf(truth);
  EXPECT_TRUE(a && b);
  // An unreadable model must not pass for a perfect match at distance 0, so it gets a distance far
  // beyond the limits.
  if (!a || !b) return {1e9, 1e9};
  ModelDistance d;
  for (const auto& jt : b->joints) {
    const auto* j = a->joint(jt.name);
    EXPECT_NE(j, nullptr) << jt.name;
    if (!j) continue;
    // URDF origins are in metres, so an offset of 0.0015 becomes 1.5 mm.
    d.joint_mm = std::max(d.joint_mm, (j->origin_xyz - jt.origin_xyz).norm() * 1000);
    if (jt.child.find("emf_tx") != std::string::npos || jt.parent.find("emf_tx") != std::string::npos) {
      // The largest single angle counts: differences of 0.01, 0.015 and 0.002 rad give 0.015.
      d.tx_rad = std::max(d.tx_rad, (j->origin_rpy - jt.origin_rpy).cwiseAbs().maxCoeff());
    }
  }
  return d;
}

// Adds a runtime and a user named "Wearer" to the simulated gloves. SetUp creates the user without
// switching to it, so a test can still run as the default user until it calls become_wearer(). The
// run methods block the test's thread on the runtime until the request has finished.
class CalibrateExecutor : public GloveLive {
 protected:
  // One wearer's two hands.
  void configure(sim::SimOptions& o) override { o.hand_seed = 23; }

  void SetUp() override {
    GloveLive::SetUp();
    // A fatal failure in the base's SetUp returns from that method alone, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) return;
    rt::RuntimeOptions options;
    options.workers = 4;
    auto r = rt::Runtime::multi_thread(std::move(options));
    ASSERT_TRUE(r);
    rt_ = *r;
    auto u = create_user("Wearer", std::nullopt, std::nullopt);
    ASSERT_TRUE(u) << u.error().to_string();
    user_ = *u;
  }
  void TearDown() override {
    // The base is torn down while the runtime still exists; the runtime is shut down afterwards.
    GloveLive::TearDown();
    // `rt_` is still empty when SetUp stopped early.
    if (rt_) rt_->shutdown(10s);
  }

  void become_wearer() { ASSERT_TRUE(manager_->switch_user(user_.user_id)); }

  ExecuteBuilder request(Glove& g) { return execute_builder_new(*g.device, "calibrate"); }

  // Runs the request with the simulated wearer taking each pose as its events name it.
  ExecuteResult run_worn(Glove& g, ExecuteBuilder b, std::vector<ExecutorFeedback>* events = nullptr) {
    // The last pose name lives as long as the callback that shares it, and starts empty so that
    // the first named pose counts as a change.
    auto last = std::make_shared<std::string>();
    // The callback refers to the glove and the event list by address, so both must outlive the
    // run; blocking below until the run ends ensures that for the caller's objects.
    b.on_feedback([&g, last, events](ExecutorFeedback e) {
      const auto name = typed_fields_get_string(e, "step_name");
      // Several events can name the same pose. Acting on a change alone keeps the hand from being
      // told again to take a pose it already holds.
      if (name && *name != *last) {
        *last = *name;
        // A step named "fist" becomes the mode "hold fist".
        auto mode = sim::parse_wear_mode("hold " + *name);
        EXPECT_TRUE(mode) << *name;
        if (mode) {
          EXPECT_TRUE(g.sim->wear(*mode));
        }
      }
      // The event is moved away last, after its name has been read.
      if (events) events->push_back(std::move(e));
    });
    return rt_->block_on(execute_into_future(std::move(b)));
  }

  // No simulated wearer follows the events here, which suits requests that are refused before the
  // first pose.
  ExecuteResult run(ExecuteBuilder b) { return rt_->block_on(execute_into_future(std::move(b))); }

  rt::RuntimeHandle rt_;
  UserInfo user_;
};

void expect_error(const ExecuteResult& r, std::uint32_t code, std::string_view message) {
  // Reading the error of a successful result is not allowed, so the helper stops here if the run
  // succeeded.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkError::Kind::ExecuteError) << r.error().to_string();
  EXPECT_EQ(r.error().text, "calibrate");
  EXPECT_EQ(r.error().code, code) << r.error().to_string();
  EXPECT_EQ(r.error().detail, message);
}

// The order follows the executor's own checks: the default user is refused first, so the parameter
// errors can be reached only after the switch to the wearer.
TEST_F(CalibrateExecutor, ChecksTheUserAndTheParametersBeforeAnyDataFlows) {
  Glove& g = gloves_[0];
  {
    SCOPED_TRACE("the default user");
    expect_error(run(request(g)), 0x4108,
                 "Default SDK user cannot run calibrate. Create a user profile first \u2014 e.g. "
                 "SdkManager.create_user(\"user1\") then switch_user() \u2014 and calibrate again; calibration "
                 "results are stored per user profile");
    // The refused request must not have left an EMF stream on the glove.
    for (const auto& s : g.sim->streams()) EXPECT_EQ(s.path.find("emf"), std::string::npos) << s.path;
  }
  become_wearer();
  // For the hand profile, a wrong type and a wrong value have separate codes, 0x4107 and 0x4106;
  // both mistakes in the recording source share 0x410A and differ in their text.
  expect_error(run(request(g).with_u32("hand_profile", 5)), 0x4107,
               "Invalid hand_profile parameter type; expected string zarnhand or zarnhand2");
  expect_error(run(request(g).with_string("hand_profile", "x")), 0x4106,
               "Invalid hand_profile \"x\"; expected zarnhand or zarnhand2");
  expect_error(run(request(g).with_string("recording_source", "cli")), 0x410A,
               "invalid recording_source \"cli\"; expected zarn_cli, zarn_verude, or zarn_sdk");
  expect_error(run(request(g).with_bool("recording_source", true)), 0x410A,
               "Invalid recording_source parameter type; expected zarn_cli, zarn_verude, or zarn_sdk");

  // The side is compared exactly.
  std::string side_path;
  // The resource is found by the end of its path, so the test does not depend on the prefix in
  // front of it.
  for (const auto& r : g.sim->model().resources()) {
    const auto path = g.sim->model().full_path(r);
    if (path.ends_with("hand_side")) side_path = path;
  }
  ASSERT_FALSE(side_path.empty());
  // The leading 4 is the number of characters that follow.
  ASSERT_TRUE(g.sim->model().set_value(side_path, {4, 'L', 'E', 'F', 'T'}));
  expect_error(run(request(g)), 0x4205,
               "device returned unknown hand_side \"LEFT\"; expected \"left\" or \"right\". Fix the device-side "
               "metadata before retrying calibrate.");
}

TEST_F(CalibrateExecutor, PublishKeepsAModelFileTheUserChose) {
  become_wearer();
  Glove& g = gloves_[1];
  auto& store = *g.device->param_store();
  const auto own = home_.path() / "my_hand.urdf";
  // The user's choice is set before publishing, because publication consults it to decide whether
  // the session's model may be replaced.
  ASSERT_TRUE(store.set("calibration.hand_model_path", own.string()));
  log::Capture cap;
  auto path = calibrate::publish_calibrated_hand_model(store, user_.user_id, Handedness::Right, "<robot/>");
  ASSERT_TRUE(path) << path.error().to_string();
  EXPECT_EQ(path->filename(), "right_hand.urdf");
  EXPECT_EQ(read_file(*path), "<robot/>");
  // The new file was written, yet the session's model content stays unset because the user's own
  // path takes precedence.
  EXPECT_FALSE(store.get("hand_model_content"));
  EXPECT_TRUE(logged(cap, log::Level::Debug, "invalidated hand URDF cache (user='" + user_.user_id + "'"));

  // A managed path is no choice of the user's: the new model becomes the session's at once.
  ASSERT_TRUE(store.set("calibration.hand_model_path", " " + path->string() + " "));
  // The stored path has a space on either side and must still be recognised as managed. The second
  // model differs from the first, so the content read below can only come from this publication.
  ASSERT_TRUE(calibrate::publish_calibrated_hand_model(store, user_.user_id, Handedness::Right, "<robot name=\"b\"/>"));
  const auto content = store.get("hand_model_content");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content->get_if<std::string>(), "<robot name=\"b\"/>");
}

TEST_F(CalibrateExecutor, CalibratesEachGloveToItsWearersHand) {
  become_wearer();
  for (Glove& g : gloves_) {
    SCOPED_TRACE(g.name);
    // The left glove asks for the metrics and the right one does not, so both shapes of the
    // summary are covered.
    const bool metrics = !g.right;
    // A capture for each glove keeps the counts below to one run.
    log::Capture cap;
    std::vector<ExecutorFeedback> events;
    auto b = request(g).with_bool("include_quality_metrics", metrics);
    // Even a valid profile is ignored with a warning. Setting it for the left glove alone gives
    // the count below one case of 1 and one of 0.
    if (!g.right) b.with_string("hand_profile", "zarnhand2");
    // Taken before the run, so that the difference afterwards is this run's directory.
    const auto runs_before = recorded_runs(home_.path());
    const auto started = std::chrono::steady_clock::now();
    auto r = run_worn(g, std::move(b), &events);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(r) << r.error().to_string();
    std::printf("[calibrate] %s glove: calibration took %.1f s of wall time\n", g.name.c_str(), took);

    // The ordered type keeps the keys as the summary wrote them; the plain json type would sort
    // them and hide a change of order.
    const auto result = nlohmann::ordered_json::parse(r->summary);
    std::vector<std::string> keys;
    for (const auto& [k, v] : result.items()) keys.push_back(k);
    std::vector<std::string> expected = {"poses_collected", "frames_per_pose", "handedness", "calibrated_urdf", "sdk_user"};
    if (metrics) {
      expected.insert(expected.end(),
                      {"quality_grade", "position_rms_mm", "rotation_rms_deg", "hyperext_joints", "origin_spread"});
    }
    EXPECT_EQ(keys, expected);
    if (metrics) {
      EXPECT_GT(result["origin_spread"]["widest_mm"].get<double>(), 0.0);
      EXPECT_FALSE(result["origin_spread"]["joint"].get<std::string>().empty());
    }
    EXPECT_EQ(result["poses_collected"], 6);
    EXPECT_EQ(result["handedness"], g.name);
    EXPECT_EQ(result["sdk_user"]["user_id"], user_.user_id);
    EXPECT_EQ(count_logged(cap, log::Level::Warn, "is deprecated and ignored"), g.right ? 0u : 1u);
    EXPECT_TRUE(logged(cap, log::Level::Info, std::string("mirror_y=") + (g.right ? "false" : "true")));

    const std::filesystem::path file = result["calibrated_urdf"].get<std::string>();
    EXPECT_EQ(file, user_data_dir(user_.user_id) / "models" / (g.right ? "right_hand.urdf" : "left_hand.urdf"));
    const std::string urdf = read_file(file);
    const auto content = g.device->param_store()->get("hand_model_content");
    ASSERT_TRUE(content);
    // The publication made the new model the session's; the glove's tf_static handler, which runs for the
    // recording and reloads its choice once the hub drops the cached model, finds the same file.
    EXPECT_EQ(*content->get_if<std::string>(), urdf);
    EXPECT_TRUE(logged(cap, log::Level::Debug, "invalidated hand URDF cache (user='" + user_.user_id + "'"));

    const auto truth = g.sim->wearer_hand_urdf();
    ASSERT_TRUE(truth);
    // The fitted and the built-in model are measured against the same true hand, so the two
    // distances can be compared directly.
    const auto fitted = distance(urdf, *truth);
    const auto builtin = distance(glove::builtin_hand_urdf(g.right), *truth);
    std::printf("[calibrate] %s glove: joints within %.3f mm, transmitter within %.4f rad (built-in: %.3f mm, %.4f rad)\n",
                g.name.c_str(), fitted.joint_mm, fitted.tx_rad, builtin.joint_mm, builtin.tx_rad);
    EXPECT_LE(fitted.joint_mm, 1.5);
    EXPECT_LE(fitted.tx_rad, 0.02);
    // If the built-in model already met both limits, a calibration that simply returned it would
    // pass the two checks above.
    EXPECT_TRUE(builtin.joint_mm > 1.5 || builtin.tx_rad > 0.02) << "the built-in model is no match already";

    // The events: "done" once per pose, each pose after the first waits for movement.
    std::size_t done = 0, movement = 0;
    for (const auto& e : events) {
      const auto s = typed_fields_get_string(e, "state");
      // An event without a state compares unequal to the text and adds 0.
      done += s == "done";
      movement += s == "waiting_movement";
    }
    EXPECT_EQ(done, 6u);
    // Six poses have five changes between them.
    EXPECT_EQ(movement, 5u);

    const fs::path run = new_run(home_.path(), runs_before);
    ASSERT_FALSE(run.empty());
    expect_recorded_run(run, result, "success");
    const auto manifest = manifest_of(run);
    EXPECT_EQ(manifest["device"]["sn"], g.device->client_device()->serial_number());
    EXPECT_EQ(manifest["device"]["handedness"], g.name);
    // The digest comes from the published file itself, so the manifest must describe the very
    // bytes on disk.
    EXPECT_EQ(manifest["calibration_output"]["urdf_sha256"], sha256sum(file));
  }
}

// Runs `action` on a thread of its own once a record containing `text` was logged.
std::thread when_logged(const log::Capture& cap, std::string text, std::function<void()> action) {
  // The thread holds the capture by reference, so the caller must join it before the capture goes
  // out of scope.
  return std::thread([&cap, text = std::move(text), action = std::move(action)] {
    // The two-minute deadline ends the thread even if the record never comes, so the caller's join
    // returns.
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      if (logged(cap, log::Level::Info, text)) {
        action();
        // Returning after the first match makes the action run once, though the record stays in
        // the capture.
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "never logged: " << text;
  });
}

// Both interruptions wait for the log line that ends the collection, so they arrive when all six
// poses are in but nothing is published yet. The model file from before must survive both.
TEST_F(CalibrateExecutor, ACancelOrAUserSwitchDuringTheFitPublishesNothing) {
  become_wearer();
  Glove& g = gloves_[0];
  const auto models = user_data_dir(user_.user_id) / "models";
  std::filesystem::create_directories(models);
  // The temporary stream closes at the end of this statement, so the file is complete before a run
  // starts.
  std::ofstream(models / "left_hand.urdf", std::ios::binary) << "<robot name=\"previous\"/>";
  auto other = create_user("Someone else", std::nullopt, std::nullopt);
  ASSERT_TRUE(other);
  {
    SCOPED_TRACE("cancel");
    log::Capture cap;
    auto b = request(g);
    // The token is copied out because the builder is moved into the run; cancelling the copy still
    // reaches the request.
    auto token = b.cancel;
    auto t = when_logged(cap, "[calibrate] Collection complete: 6 poses", [token] { token.cancel(); });
    const auto runs_before = recorded_runs(home_.path());
    const auto r = run_worn(g, std::move(b));
    // Joining first means the action has finished and the capture is no longer in use when the
    // checks begin.
    t.join();
    expect_error(r, 0x4103, "Calibration cancelled by user");
    const fs::path run = new_run(home_.path(), runs_before);
    ASSERT_FALSE(run.empty());
    // The cancel came after the collection, so the six steps are complete although the run's
    // status is "cancelled".
    expect_recorded_run(run, nullptr, "cancelled");
    EXPECT_FALSE(manifest_of(run).contains("calibration_output"));
  }
  {
    SCOPED_TRACE("user switch, without a recording");
    // A base directory that is a link: the recording cannot be prepared, and the run goes on without one.
    const fs::path base = home_.path() / ".zarn" / "calibration" / "recordings";
    // The earlier runs move along with the directory and stay visible through the link.
    fs::rename(base, home_.path() / "recordings");
    fs::create_directory_symlink(home_.path() / "recordings", base);
    log::Capture cap;
    auto t = when_logged(cap, "[calibrate] Collection complete: 6 poses",
                         [this, id = other->user_id] { EXPECT_TRUE(manager_->switch_user(id)); });
    // Listed through the link, as the later listing is, so the two sets hold comparable paths.
    const auto runs_before = recorded_runs(home_.path());
    const auto r = run_worn(g, request(g));
    t.join();
    EXPECT_TRUE(logged(cap, log::Level::Warn,
                       "[calibrate] calibration recording is unavailable: " + base.string() + " is not a real directory"));
    EXPECT_EQ(recorded_runs(home_.path()), runs_before);
    ASSERT_FALSE(r);
    // The switch has a code of its own, so a caller can tell it from a cancel, which gives 0x4103.
    EXPECT_EQ(r.error().code, 0x4209u) << r.error().to_string();
    EXPECT_EQ(r.error().detail, "SDK user changed during calibration: " +
                                    SdkError::internal("SDK user changed during operation: expected '" + user_.user_id +
                                                       "', current '" + other->user_id + "'")
                                        .to_string());
    // The fitted model must not land with the user who is now current either.
    EXPECT_FALSE(std::filesystem::exists(user_data_dir(other->user_id) / "models" / "left_hand.urdf"));
  }
  // Checked after both blocks, so neither interruption may have replaced the earlier model.
  EXPECT_EQ(read_file(models / "left_hand.urdf"), "<robot name=\"previous\"/>");
  // The session's model is what the glove's online pipeline (the recording's tf_static) loaded, never a fitted one.
  if (const auto content = g.device->param_store()->get("hand_model_content")) {
    const std::string text = *content->get_if<std::string>();
    EXPECT_TRUE(text == glove::builtin_hand_urdf(false) || text == "<robot name=\"previous\"/>") << text.substr(0, 200);
  }
}

}  // namespace
}  // namespace zarn::sdk::test
