// The tactile calibration's run with scripted jobs on simulated gloves: its states and events, the wearer's
// answers, the lock, the user checks, cancellation, and every failure of a job.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <zarn/nlohmann_json.hpp>
#include <sstream>
#include <stdexcept>

#include "execute/executors/calibrate_tactile/run.hpp"
#include "execute/calibrate_tactile/run_support.hpp"
#include "zarn/sdk/user_bundle/import.hpp"
#include "zarn/client/message_types.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/sdk/execute/registry.hpp"
#include "zarn/sdk/user/paths.hpp"

namespace zarn::sdk::test {
namespace {

namespace fs = std::filesystem;
namespace tc = tactile_calibrator;
namespace log = rt::log;
using namespace std::chrono_literals;
using calibrate_tactile::CollectJob;
using calibrate_tactile::TactileCollectOutcome;
using calibrate_tactile::TrainedModel;
using calibrate_tactile::TrainJob;

// A recording that draws no warning: 300 frames is above the 50 that still pass, and a drop ratio
// of 0.1 is below the 0.5 that still passes, so a pose collected with it ends in pose_ok.
constexpr TactileCollectOutcome kGood{
    .paired_frames = 300, .drop_ratio = 0.1F, .no_tactile_signal = false, .joints_moved = true};

// Binary mode keeps the bytes as written, so a trailing newline can be compared exactly. A file
// that cannot be opened gives an empty string, which fails the caller's comparison rather than
// throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Jobs whose outcomes the test sets; each writes what the glove's job would (the bag, the trained model, the
// installed model) so that the run directory can be checked.
class ScriptedJobs final : public calibrate_tactile::TactileJobs {
 public:
  std::vector<TactileCollectOutcome> outcomes = {kGood};  // one per collection in turn; the last one repeats
  // Called last in collect(), after the bag is written and both progress reports are sent. An
  // exception thrown here leaves collect() as the job's own failure, with the bag already on disk.
  std::function<void(const CollectJob&)> during_collect;
  std::vector<std::string> issues;
  // Takes the model that train() would have returned, whose contact.json is already written, and
  // decides the job's result in its place: a changed model, an error or an exception.
  std::function<std::expected<TrainedModel, SdkError>(const TrainJob&, TrainedModel)> train_override;
  // The 701 differs on purpose from the 702 that train() returns, so the two taxel counts in the
  // run's result show which job each was taken from.
  tc::ContactModelSummary summary{.loaded = true, .threshold_ok = true, .alive_taxels = 701};

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Back to good recordings and a model that verifies, with no calls seen.
  void reset() {
    // Call this only between runs: the jobs read the scripted fields without taking the lock,
    // which covers the list of calls.
    outcomes = {kGood};
    during_collect = {};
    issues = {};
    train_override = {};
    summary = {.loaded = true, .threshold_ok = true, .alive_taxels = 701};
    std::lock_guard lock(mu_);
    calls_.clear();
    collected_ = 0;
  }

  std::expected<TactileCollectOutcome, SdkError> collect(const CollectJob& job) override {
    // The index stops at the last outcome: with one outcome it is 0 for each pose, with four it
    // goes 0, 1, 2, 3 and then stays at 3. A redone pose uses up an outcome too. The list must not
    // be empty, or at() throws.
    const auto outcome = outcomes.at(std::min(collected_++, outcomes.size() - 1));
    // Recorded before the hook runs, so a collection that throws or is cancelled still counts as a
    // call.
    record("collect " + job.pose);
    const fs::path run = run_dir(job.user_id, job.device.client_device()->serial_number(), job.run_dir);
    fs::create_directories(run);
    // The stream is a temporary, so the bag is flushed and closed at the end of this statement,
    // before progress is reported. Steps in the name count from 1, giving
    // step1_four_finger_L_thumb_in.bag for the first pose.
    std::ofstream(run / ("step" + std::to_string(job.step) + "_" + job.pose + ".bag")) << "bag";
    // Two reports for each pose: for 300 frames they are 0.5 with 150 frames and 1.0 with 300. The
    // whole-run test finds its events by index and depends on this number.
    job.progress(0.5F, outcome.paired_frames / 2);
    job.progress(1.0F, outcome.paired_frames);
    if (during_collect) during_collect(job);
    return outcome;
  }
  // Issues are a successful answer of this job, not an error. It is the run that turns a non-empty
  // list into a failure, joining the entries with "; ".
  std::expected<std::vector<std::string>, SdkError> check_dataset(const std::string&, const std::string&,
                                                                  const std::string& run) override {
    record("check " + run);
    return issues;
  }
  std::expected<TrainedModel, SdkError> train(const TrainJob& job) override {
    record("train");
    const fs::path dir = run_dir(job.user_id, job.serial, job.run_dir) / "trained_model";
    fs::create_directories(dir);
    std::ofstream(dir / "contact.json") << "trained";
    // The best loss falls as 1/e, so epochs 1, 2 and 3 report 1, 0.5 and 1/3. Three epochs are
    // reported whatever job.epochs asks for; that value only appears as the total.
    for (std::uint32_t e = 1; e <= 3; ++e)
      job.progress({.epoch = e, .max_epoch = job.epochs, .best_val = 1.0F / static_cast<float>(e)});
    // The final loss of 0.25 is unlike any value sent as progress, so a result showing 0.25 must
    // have read it from the returned model and not from the last report.
    TrainedModel out{{.weights_path = dir / "contact.safetensors",
                      .npz_path = dir / "contact.npz",
                      .alive_taxels = 702,
                      .epochs = 3,
                      .best_val = 0.25F,
                      .dead_pct = 5.5F},
                     dir};
    // The override comes after the files and the progress reports, so a run that fails here has
    // already sent its train events and left a trained_model directory.
    if (train_override) return train_override(job, std::move(out));
    return out;
  }
  std::expected<tc::ContactModelSummary, SdkError> verify(const fs::path& dir) override {
    // Only the last part of the path is kept, because the run directory's name changes from run to
    // run and could not be written into an expected list.
    record("verify " + dir.filename().string());
    return summary;
  }
  // Overwrites the contact.json of a model already there, so a test can tell from that file's
  // content whether an installation took place. The directory is the user's own for this glove,
  // outside the run directory.
  std::expected<fs::path, SdkError> promote(const std::string& user_id, const std::string& serial, SdkParamStore&,
                                            const fs::path& trained) override {
    record("promote");
    const fs::path model = *user_tactile_dir(user_id, serial) / "model";
    fs::create_directories(model);
    fs::copy_file(trained / "contact.json", model / "contact.json", fs::copy_options::overwrite_existing);
    return model;
  }

 private:
  static fs::path run_dir(const std::string& user, const std::string& serial, const std::string& name) {
    return *tactile_calibration_data_dir(user, serial) / name;
  }
  // Jobs need not run on the test's thread, so the list grows under the same lock that calls()
  // holds while copying it.
  void record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::size_t collected_ = 0;
};

// Prompts as the hook receives them, answered by a rule of the test's.
struct PromptLog {
  std::mutex mu;
  std::vector<ExecutorPrompt> prompts;
  std::function<PromptDecision(const ExecutorPrompt&)> answer = [](const ExecutorPrompt&) {
    return PromptDecision::Continue;
  };

  // The returned hook points back at this object, so the log has to outlive the run that uses it.
  PromptFn hook() {
    return [this](ExecutorPrompt p) {
      std::function<PromptDecision(const ExecutorPrompt&)> rule;
      {
        std::lock_guard lock(mu);
        prompts.push_back(p);
        // The rule is copied under the lock and called after it is released. A rule may block or
        // read this log through seen(), which would deadlock if the mutex were still held.
        rule = answer;
      }
      return rule(p);
    };
  }
  // "kind#step_index" of each prompt.
  std::vector<std::string> seen() {
    // Step indices in prompts count from 0, unlike the step in a job, which counts from 1. A
    // payload without an integer step_index makes this throw.
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : prompts)
      out.push_back(p.kind + "#" + std::to_string(nlohmann::json::parse(p.payload)["step_index"].get<int>()));
    return out;
  }
};

class TactileRunScripted : public TactileRunTest {
 protected:
  // Declared before the row because members are initialised in order and the row's lambda copies
  // this pointer. The shared ownership keeps the jobs alive for as long as the lambda does.
  std::shared_ptr<ScriptedJobs> jobs_ = std::make_shared<ScriptedJobs>();
  ScopedExecutorRow row_{"calibrate_tactile", [jobs = jobs_](ExecutorContext ctx) {
                           return calibrate_tactile::calibrate_tactile_run_with(std::move(ctx), jobs);
                         }};
};

// A failed run marks the test as failed and gives a null value. The error is read only when the
// expectation fails, so a successful result is never asked for one. The ordered type keeps the
// keys as the run wrote them, which lets dump() check their order.
nlohmann::ordered_json result_of(const ExecuteResult& r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return {};
  EXPECT_EQ(r->operation, "calibrate_tactile");
  return nlohmann::ordered_json::parse(r->summary);
}

// Gives the first entry with the staging suffix, or an empty string when there is none. Callers
// check for the empty string, since joining it to the data directory would list the wrong place.
std::string staged_run(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (e.ends_with(".partial")) return e;
  }
  return {};
}

// In sorted order, to be compared directly with files_in(). The step prefix makes that the same as
// the order of collection.
const std::vector<std::string> kBags = {"step1_four_finger_L_thumb_in.bag", "step2_claw_curl.bag",
                                        "step3_abduction.bag", "step4_finger_to_palm.bag"};

// Subdirectories are left out, so a run that also holds trained_model still compares equal to its
// bags alone. Sorting is needed because directory iteration has no defined order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::ranges::sort(out);
  return out;
}

TEST_F(TactileRunScripted, AWholeRunWithoutAPromptHookInstallsAndReportsEveryState) {
  Glove& g = gloves_.front();
  EventLog events;
  log::Capture cap;
  auto r = run(request(g).with_f64("sensitivity", 1.5).with_f64("epochs", 3).on_feedback(events.hook()));
  const auto result = result_of(r);
  const std::string serial = g.device->client_device()->serial_number();
  const fs::path model = *user_tactile_dir(user_, serial) / "model";
  // Parsing the literal and dumping it again drops its line breaks but keeps its key order. The
  // frames are keyed alphabetically by pose, with abduction first, although four_finger_L_thumb_in
  // is collected first.
  EXPECT_EQ(result.dump(), nlohmann::ordered_json::parse(R"({"poses_collected":4,"frames_per_pose":{"abduction":300,
    "claw_curl":300,"finger_to_palm":300,"four_finger_L_thumb_in":300},"epochs":3,"best_val_loss":0.25,"alive_taxels":702,
    "dead_pct":5.5,"installed":true,"model_dir":")" + model.string() +
                                                         R"(","verified_alive_taxels":701})")
                               .dump());
  // The dump above has no added whitespace, so equality with the raw text shows that the run wrote
  // compact JSON.
  EXPECT_EQ(r->summary, result.dump()) << "compact";

  // Each stretch of events with the same state and step appears once here: pose 0 sends an opening
  // event and two progress events, but gives one collect entry. The states after the poses carry
  // no step index.
  const std::vector<EventStep> expected = {
      {"collect", 0}, {"pose_ok", 0}, {"collect", 1}, {"pose_ok", 1}, {"collect", 2},  {"pose_ok", 2}, {"collect", 3},
      {"pose_ok", 3}, {"check", {}},  {"train", {}},  {"verify", {}}, {"install", {}}, {"done", {}}};
  EXPECT_EQ(events.steps(), expected);
  // The indices below are, for pose 0: the opening event at 0, half progress at 1, full progress
  // at 2 and pose_ok at 3.
  const auto all = events.all();
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].name, "calibrate_tactile");
  EXPECT_EQ(typed_fields_get_f32(all[0], "collect_target"), 30.0F);
  EXPECT_FALSE(typed_fields_get_f32(all[0], "collect_elapsed")) << "the opening event has no elapsed time";
  EXPECT_EQ(typed_fields_get_string(all[0], "step_name"), "four_finger_L_thumb_in");
  EXPECT_EQ(typed_fields_get_u32(all[0], "step_total"), 4u);
  EXPECT_EQ(typed_fields_get_f32(all[2], "collect_elapsed"), 1.0F);
  EXPECT_EQ(typed_fields_get_u32(all[2], "frames_collected"), 300u);
  EXPECT_EQ(typed_fields_get_u32(all[3], "frames_collected"), 300u) << "pose_ok";
  std::vector<std::pair<std::uint32_t, std::optional<float>>> train;
  for (const auto& e : all) {
    if (typed_fields_get_string(e, "state") != "train") continue;
    EXPECT_EQ(typed_fields_get_u32(e, "epoch_total"), 3u);
    train.emplace_back(*typed_fields_get_u32(e, "epoch"), typed_fields_get_f32(e, "best_val"));
  }
  // Epoch 0 is the event that opens the training, before any loss exists. The floats can be
  // compared exactly because 1.0F / 3 is the same division that the scripted job makes.
  EXPECT_EQ(train, (std::vector<std::pair<std::uint32_t, std::optional<float>>>{
                       {0, std::nullopt}, {1, 1.0F}, {2, 0.5F}, {3, 1.0F / 3}}));

  const auto entries = runs(g);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].starts_with("run_") && !entries[0].ends_with(".partial")) << entries[0];
  EXPECT_EQ(files_in(data_dir(g) / entries[0]), kBags);
  // The check was given the name ending in .partial while the directory now lacks it, so the
  // rename to the final name happens after the check.
  EXPECT_EQ(jobs_->calls(),
            (std::vector<std::string>{"collect four_finger_L_thumb_in", "collect claw_curl", "collect abduction",
                                      "collect finger_to_palm", "check " + entries[0] + ".partial", "train",
                                      "verify trained_model", "promote"}));
  EXPECT_EQ(g.device->param_store()->get("algorithms.tactile_binary.sensitivity"), ParamValue(1.5));
  EXPECT_FALSE(g.device->param_store()->is_dirty()) << "the sensitivity is written to the user's file";
  EXPECT_TRUE(cap.contains(log::Level::Info, "zarn_sdk::execute::executors::calibrate_tactile::real",
                           "Tactile calibration lock acquired for device '" + serial + "'"));
  EXPECT_FALSE(locked(g));
}

TEST_F(TactileRunScripted, QualityWarningsGoToTheReviewAndTheLogInsteadOfPoseOk) {
  Glove& g = gloves_.front();
  // One outcome per pose, set around both limits: 49 frames warn and 50 do not, a drop ratio of
  // 0.6 warns and 0.5 does not. Poses 0 and 2 therefore get warnings, and poses 1 and 3 get
  // pose_ok.
  jobs_->outcomes = {{49, 0.0F, false, true}, {50, 0.5F, false, true}, {500, 0.6F, false, true}, kGood};
  EventLog events;
  PromptLog prompts;
  log::Capture cap;
  auto r = run(request(g).on_feedback(events.hook()).on_prompt(prompts.hook()));
  const auto result = result_of(r);
  EXPECT_EQ(result["frames_per_pose"].dump(),
            R"({"abduction":500,"claw_curl":50,"finger_to_palm":300,"four_finger_L_thumb_in":49})");

  std::vector<EventStep> ok;
  for (const auto& s : events.steps()) {
    if (s.state == "pose_ok") ok.push_back(s);
  }
  EXPECT_EQ(ok, (std::vector<EventStep>{{"pose_ok", 1}, {"pose_ok", 3}}));
  std::vector<std::string> reviews;
  // The list is read without its lock, which is fine here because the run has ended and no hook
  // adds to it any more.
  for (const auto& p : prompts.prompts) {
    if (p.kind == "pose_review") reviews.push_back(p.payload);
  }
  ASSERT_EQ(reviews.size(), 4u);
  EXPECT_EQ(reviews[0], R"({"step_index":0,"step_total":4,"step_name":"four_finger_L_thumb_in","paired_frames":49,)"
                        R"("warnings":["only 49 paired frames captured — hold the motion longer"]})");
  // A pose without warnings still carries the key, with an empty array, so a hook can read it
  // without testing for it first.
  EXPECT_EQ(reviews[1], R"({"step_index":1,"step_total":4,"step_name":"claw_curl","paired_frames":50,"warnings":[]})");
  EXPECT_NE(reviews[2].find("60% of frames dropped"), std::string::npos);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_sdk::execute::executors::calibrate_tactile::real",
                           "calibrate_tactile: pose abduction quality warnings: 60% of frames dropped (no fresh pose "
                           "pairing) — check the pose stream"));
}

TEST_F(TactileRunScripted, RedoCollectsTheSamePoseAgain) {
  Glove& g = gloves_.front();
  PromptLog prompts;
  // Limits the answer to a single Redo. Without it the third pose would be sent back at each
  // review and the run would never end.
  bool redone = false;
  prompts.answer = [&redone](const ExecutorPrompt& p) {
    if (p.kind == "pose_review" && p.payload.find(R"("step_index":2)") != std::string::npos && !redone) {
      redone = true;
      return PromptDecision::Redo;
    }
    return PromptDecision::Continue;
  };
  auto r = run(request(g).with_f64("seconds_per_pose", 2).on_prompt(prompts.hook()));
  const auto result = result_of(r);
  // Five recordings are made, but the count and the frames are per pose: the second abduction
  // replaces the first, so both stay at four.
  EXPECT_EQ(result["poses_collected"], 4);
  EXPECT_EQ(result["frames_per_pose"].size(), 4u);
  // A redo starts again from pose_ready, not from the recording, so the wearer is asked to get
  // ready twice for step 2. The second of those prompts is entry 6, checked below.
  EXPECT_EQ(prompts.seen(), (std::vector<std::string>{"pose_ready#0", "pose_review#0", "pose_ready#1", "pose_review#1",
                                                      "pose_ready#2", "pose_review#2", "pose_ready#2", "pose_review#2",
                                                      "pose_ready#3", "pose_review#3"}));
  EXPECT_EQ(prompts.prompts[6].payload,
            R"({"step_index":2,"step_total":4,"step_name":"abduction","seconds_per_pose":2.0})");
  EXPECT_EQ(std::ranges::count(jobs_->calls(), std::string("collect abduction")), 2);
}

TEST_F(TactileRunScripted, WithoutInstallTheModelStaysInTheRunDirectory) {
  Glove& g = gloves_.front();
  EventLog events;
  auto r = run(request(g).with_bool("install", false).on_feedback(events.hook()));
  const auto result = result_of(r);
  const auto entries = runs(g);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(result["installed"], false);
  EXPECT_TRUE(result["verified_alive_taxels"].is_null());
  // The model was trained under the staging name, yet the reported path uses the final one, so the
  // path has to be worked out for the renamed directory to be of use to the caller.
  EXPECT_EQ(result["model_dir"], (data_dir(g) / entries[0] / "trained_model").string());
  EXPECT_TRUE(fs::exists(data_dir(g) / entries[0] / "trained_model" / "contact.json"));
  for (const auto& s : events.steps()) EXPECT_TRUE(s.state != "verify" && s.state != "install") << s;
  // With train as the last call, neither verify nor promote was reached. The sensitivity belongs
  // to an installed model, so the store has no value for it either.
  EXPECT_EQ(jobs_->calls().back(), "train");
  EXPECT_FALSE(g.device->param_store()->get("algorithms.tactile_binary.sensitivity"));
}

TEST_F(TactileRunScripted, ANonFiniteLossWithoutInstallIsWrittenAsNull) {
  Glove& g = gloves_.front();
  jobs_->train_override = [](const TrainJob&, TrainedModel m) -> std::expected<TrainedModel, SdkError> {
    // JSON has no way to write infinity, so the summary must carry null. The loss does not fail
    // the run here, because nothing is to be installed.
    m.output.best_val = std::numeric_limits<float>::infinity();
    return m;
  };
  const auto result = result_of(run(request(g).with_bool("install", false)));
  EXPECT_TRUE(result["best_val_loss"].is_null());
}

TEST_F(TactileRunScripted, ANonFiniteLossIsNeverInstalled) {
  Glove& g = gloves_.front();
  const fs::path model = *user_tactile_dir(user_, g.device->client_device()->serial_number()) / "model";
  fs::create_directories(model);
  // Stands for a model the user already relies on. Its text differs from the "trained" that the
  // scripted job writes, so a promotion would show in the comparison below.
  std::ofstream(model / "contact.json", std::ios::binary) << "the user's model\n";
  jobs_->train_override = [](const TrainJob&, TrainedModel m) -> std::expected<TrainedModel, SdkError> {
    m.output.best_val = std::numeric_limits<float>::quiet_NaN();
    return m;
  };
  EventLog events;
  auto r = run(request(g).on_feedback(events.hook()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SdkError::internal("calibrate_tactile: training produced a non-finite validation loss"));
  EXPECT_EQ(read_file(model / "contact.json"), "the user's model\n");
  EXPECT_EQ(jobs_->calls().back(), "train") << "neither verified nor promoted";
  // The run stops in the train state: no verify, install or done event follows the bad loss.
  EXPECT_EQ(events.steps().back(), (EventStep{"train", {}}));
  // staged_run() gives an empty string when nothing is staged, and that fails this check too.
  EXPECT_TRUE(staged_run(runs(g)).ends_with(".partial")) << "a failed run keeps its staging name";
}

TEST_F(TactileRunScripted, EachFailingStepEndsTheRunWithItsError) {
  Glove& g = gloves_.front();
  struct Case {
    const char* what;
    std::function<void(ScriptedJobs&)> setup;
    SdkError error;
  };
  // An error that a job returns reaches the caller unchanged, as with "tactile train: no .bag
  // files in /x". An exception is wrapped with the job's name, so "boom" becomes "collect task:
  // task failed: boom". Findings of the check and verify jobs are put into words by the run
  // itself.
  const std::vector<Case> cases = {
      {"dataset issues",
       [](ScriptedJobs& j) {
         j.issues = {"a.bag: bad", "too few"};
       },
       SdkError::internal("calibrate_tactile: dataset check failed: a.bag: bad; too few")},
      {"a model that does not verify", [](ScriptedJobs& j) { j.summary = {.loaded = true, .threshold_ok = false}; },
       SdkError::internal("calibrate_tactile: trained model failed validation (loaded=true, threshold_ok=false)")},
      {"a training that fails",
       [](ScriptedJobs& j) {
         j.train_override = [](const TrainJob&, TrainedModel) -> std::expected<TrainedModel, SdkError> {
           return std::unexpected(SdkError::internal("tactile train: no .bag files in /x"));
         };
       },
       SdkError::internal("tactile train: no .bag files in /x")},
      {"a training job that throws",
       [](ScriptedJobs& j) {
         j.train_override = [](const TrainJob&, TrainedModel) -> std::expected<TrainedModel, SdkError> {
           throw std::runtime_error("out of memory");
         };
       },
       SdkError::internal("calibrate_tactile: train task: task failed: out of memory")},
      {"a collection job that throws",
       [](ScriptedJobs& j) { j.during_collect = [](const CollectJob&) { throw std::runtime_error("boom"); }; },
       SdkError::internal("calibrate_tactile: collect task: task failed: boom")},
  };
  for (const auto& c : cases) {
    // Without the reset a case would inherit the one before: the dataset issues of the first would
    // end the second at the check, before its model was verified.
    jobs_->reset();
    c.setup(*jobs_);
    auto r = run(request(g));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().to_string();
    // A lock left behind would also refuse the next case's run, and that case would then fail with
    // the wrong error.
    EXPECT_FALSE(locked(g)) << c.what;
  }
  for (const auto& e : runs(g)) EXPECT_TRUE(e.ends_with(".partial")) << e;
}

// An import into the same user holds the install back: the model is not installed under it.
TEST_F(TactileRunScripted, AnImportIntoTheUserHoldsTheInstallBack) {
  Glove& g = gloves_.front();
  // Held in a variable to the end of the test, so the import still counts as running when the run
  // reaches its installation.
  auto importing = acquire_user_import_lock(user_, "someone");
  ASSERT_TRUE(importing);
  auto r = run(request(g));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SdkError::internal("another import into user '" + user_display_name(user_) + "' is running"));
  const auto calls = jobs_->calls();
  // The earlier jobs may have run; what matters is that the refusal comes before anything is
  // copied into the user's model directory.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "promote"), 0);
  EXPECT_FALSE(locked(g));
}

TEST_F(TactileRunScripted, TheFinalNameIsNeverTakenOverAnExistingDirectory) {
  Glove& g = gloves_.front();
  // The check job runs after every bag is written: it makes the final name exist, as a second run in the same
  // millisecond would.
  jobs_->during_collect = [this, &g](const CollectJob& job) {
    // Steps count from 1, so this is the last of the four poses.
    if (job.step != 4) return;
    const std::string staging = job.run_dir;
    // Cuts the 8 characters of ".partial" from the staging name, which leaves exactly the name the
    // run will want to rename to.
    fs::create_directories(data_dir(g) / staging.substr(0, staging.size() - std::string(".partial").size()));
  };
  auto r = run(request(g));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::Internal);
  // Only the beginning is compared, since the text after it describes the failed rename and is not
  // fixed by this test.
  EXPECT_TRUE(r.error().to_string().starts_with("Internal error: calibrate_tactile: finalize run dir: "))
      << r.error().to_string();
  const auto staged = staged_run(runs(g));
  ASSERT_FALSE(staged.empty());
  EXPECT_EQ(files_in(data_dir(g) / staged), kBags) << "the staged run is kept whole";
}

TEST_F(TactileRunScripted, AbortAndCancelAtThePrompts) {
  Glove& g = gloves_.front();
  {
    PromptLog prompts;
    // Aborts at the first review, so one pose has been collected by then.
    prompts.answer = [](const ExecutorPrompt& p) {
      return p.kind == "pose_review" ? PromptDecision::Abort : PromptDecision::Continue;
    };
    auto r = run(request(g).on_prompt(prompts.hook()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SdkError::execute_error("calibrate_tactile", 0x4103, "calibrate_tactile aborted by user"));
    EXPECT_FALSE(locked(g));
  }
  {
    // Clears the collection made in the block above, so that the empty list below speaks for this
    // run alone.
    jobs_->reset();
    log::Capture cap;
    // A hook that throws counts as Abort, with a warning in the log. The first prompt is
    // pose_ready, which comes before any recording, so no job is called.
    auto r =
        run(request(g).on_prompt([](ExecutorPrompt) -> PromptDecision { throw std::runtime_error("no terminal"); }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SdkError::execute_error("calibrate_tactile", 0x4103, "calibrate_tactile aborted by user"));
    EXPECT_TRUE(cap.contains(log::Level::Warn, "zarn_sdk::execute::executors::calibrate_tactile::real",
                             "calibrate_tactile: prompt callback task failed: task failed: no terminal"));
    EXPECT_TRUE(jobs_->calls().empty()) << "nothing collected";
    EXPECT_FALSE(locked(g));
  }
  {
    // Cancelled while the wearer has not answered: the hook's call is waited for, then counts as Abort.
    std::promise<void> asked, answer;
    auto answered = answer.get_future().share();
    std::atomic<bool> returned{false};
    // The hook signals that it was entered, then blocks until the test lets it go. A promise can
    // be set only once, so this also relies on the run asking nothing more after the cancellation.
    auto b = request(g).on_prompt([&](ExecutorPrompt) {
      asked.set_value();
      answered.wait();
      returned = true;
      // The answer is Continue, yet the run ends as aborted below: the cancellation outweighs what
      // the hook returns.
      return PromptDecision::Continue;
    });
    // Taken before the builder is moved into start(), after which the test can reach the run only
    // through the token and the handle.
    auto token = b.cancel_token();
    auto handle = start(std::move(b));
    asked.get_future().wait();
    token.cancel();
    // Leaves time for a run that did not wait for the hook to finish and release the lock, which
    // the next check would then notice.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(locked(g)) << "the run waits for the hook";
    answer.set_value();
    auto r = handle.join_blocking();
    // Two results are nested: the outer one says that the task was joined, the inner one is the
    // run's own. Cancelling through the token gives a normal join with an error inside.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_TRUE(returned);
    EXPECT_EQ(r->error(), SdkError::execute_error("calibrate_tactile", 0x4103, "calibrate_tactile aborted by user"));
    EXPECT_FALSE(locked(g));
  }
}

TEST_F(TactileRunScripted, ADroppedRunReleasesTheLock) {
  Glove& g = gloves_.front();
  std::promise<void> asked, answer;
  auto answered = answer.get_future().share();
  auto handle = start(request(g).on_prompt([&](ExecutorPrompt) {
    asked.set_value();
    answered.wait();
    return PromptDecision::Continue;
  }));
  asked.get_future().wait();
  ASSERT_TRUE(locked(g));
  // Dropped at its suspension point while the hook still blocks: the frame goes, and the lock with it, on
  // whichever thread the runtime destroys it.
  handle.abort();
  auto r = handle.join_blocking();
  // Unlike a cancelled run, an aborted task has no result of its own, so it is the join that
  // fails.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_aborted());
  // Checked before the hook is let go, which shows that releasing the lock does not depend on the
  // wearer's answer.
  EXPECT_FALSE(locked(g));
  answer.set_value();
  EXPECT_TRUE(run(request(g))) << "a new run takes the lock";
}

TEST_F(TactileRunScripted, CancellingDuringTrainingKeepsTheStagedBags) {
  Glove& g = gloves_.front();
  auto b = request(g);
  auto token = b.cancel_token();
  jobs_->train_override = [token](const TrainJob& job, TrainedModel) -> std::expected<TrainedModel, SdkError> {
    // Cancelled from within the job, so the moment is certain: the bags are collected and checked,
    // and the training is under way.
    token.cancel();
    EXPECT_TRUE(job.cancelled()) << "the training sees the run's token";
    return std::unexpected(SdkError::internal("tactile calibration: training cancelled"));
  };
  auto r = run(std::move(b));
  ASSERT_FALSE(r);
  // The training's own error is replaced by the run's cancelled error, so a caller sees the same
  // result whichever job noticed the cancellation.
  EXPECT_EQ(r.error(), SdkError::execute_error("calibrate_tactile", 0x4103, "calibrate_tactile cancelled"));
  const auto staged = staged_run(runs(g));
  ASSERT_FALSE(staged.empty());
  EXPECT_EQ(files_in(data_dir(g) / staged), kBags);
  EXPECT_FALSE(locked(g));
}

TEST_F(TactileRunScripted, ACollectionThatFailsOnceTheRunIsCancelledEndsAsCancelled) {
  Glove& g = gloves_.front();
  auto b = request(g);
  jobs_->during_collect = [token = b.cancel_token()](const CollectJob& job) {
    if (job.step != 2) return;
    token.cancel();
    EXPECT_TRUE(job.cancel.is_cancelled()) << "the collection sees the run's token";
    // Without the cancellation this would be reported as "collect task: task failed". Once the
    // token is set, an exception from the job is taken as its effect.
    throw std::runtime_error("collection cancelled before duration elapsed");
  };
  auto r = run(std::move(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SdkError::execute_error("calibrate_tactile", 0x4103, "calibrate_tactile cancelled"));
  // The completed first pose and the second, which was recorded before it threw; poses 3 and 4 are
  // not started.
  EXPECT_EQ(jobs_->calls().size(), 2u);
  EXPECT_FALSE(locked(g));
}

TEST_F(TactileRunScripted, TheUserIsCheckedBeforeEachPose) {
  Glove& g = gloves_.front();
  auto other = create_user("Other", std::nullopt, std::nullopt);
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    std::function<void()> change;
    SdkError error;
  };
  // The SDK's current user and the user of the device manager's store can change separately, and
  // each has its own check and its own error text.
  const std::vector<Case> cases = {
      {"the SDK's current user", [&] { ASSERT_TRUE(switch_user(other->user_id)); },
       SdkError::internal("calibrate_tactile: SDK user changed during calibration")},
      {"the store's user", [&] { ASSERT_TRUE(manager_->switch_user(other->user_id)); },
       SdkError::internal("SDK user changed during operation: expected '" + user_ + "', current '" + other->user_id +
                          "'")},
  };
  for (const auto& c : cases) {
    // Puts back the user that the previous case switched away from, or this run would start under
    // the other one.
    become(user_);
    jobs_->reset();
    PromptLog prompts;
    prompts.answer = [&](const ExecutorPrompt& p) {
      // The switch happens at the review of the first pose, after its recording, so the next check
      // the run makes is the one before the second pose.
      if (p.kind == "pose_review") c.change();
      return PromptDecision::Continue;
    };
    auto r = run(request(g).on_prompt(prompts.hook()));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(jobs_->calls().size(), 1u) << c.what << ": the second pose is not collected";
    // These are pose_ready and pose_review of step 0. The wearer is not even asked to get ready
    // for the second pose.
    EXPECT_EQ(prompts.seen().size(), 2u) << c.what;
  }
}

TEST_F(TactileRunScripted, OneRunPerGloveAtATime) {
  Glove& first = gloves_[0];
  Glove& second = gloves_[1];
  std::promise<void> asked, answer;
  auto answered = answer.get_future().share();
  bool once = false;
  auto held = start(request(first).on_prompt([&](ExecutorPrompt) {
    // Only the first prompt blocks. The later ones must pass at once, since setting the promise a
    // second time would throw and end the run as aborted.
    if (!once) {
      once = true;
      asked.set_value();
      answered.wait();
    }
    return PromptDecision::Continue;
  }));
  asked.get_future().wait();
  ASSERT_TRUE(locked(first));

  // Another handle of the same glove sees the lock; the other glove does not.
  auto handle = manager_->registered(first.name);
  ASSERT_TRUE(handle);
  first.sim->log().clear();
  log::Capture cap;
  auto refused = run(execute_builder_new(*handle, "calibrate_tactile"));
  ASSERT_FALSE(refused);
  const std::string serial = first.device->client_device()->serial_number();
  EXPECT_EQ(refused.error(), SdkError::tactile_calibration_already_in_progress(serial));
  EXPECT_EQ(refused.error().to_string(), "Tactile calibration already in progress for device '" + serial +
                                             "'. Please wait for the current calibration to complete.");
  EXPECT_TRUE(
      cap.contains(log::Level::Warn, "zarn_sdk::execute::executors::calibrate_tactile::real",
                   "Tactile calibration lock denied for device '" + serial + "': calibration already in progress"));
  // Runs to its end while the first glove still waits at its prompt, so the lock of one does not
  // hold up the other.
  auto elsewhere = run(request(second));
  EXPECT_TRUE(elsewhere) << elsewhere.error().to_string();

  answer.set_value();
  auto r = held.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().to_string();
  EXPECT_FALSE(locked(first));
  EXPECT_FALSE(locked(second));
}

// A refused option is reported before the lock is tried, any event is sent or the glove is asked anything.
TEST_F(TactileRunTest, ARefusedOptionTouchesNothing) {
  Glove& g = gloves_.front();
  struct Case {
    ExecuteBuilder request;
    std::string text;
  };
  std::vector<Case> cases;
  // Two options are wrong here, and the text names seconds_per_pose, which fixes the order in
  // which the options are checked.
  cases.push_back({request(g).with_f64("seconds_per_pose", 0).with_f64("epochs", 2.5),
                   "calibrate_tactile: seconds_per_pose must be > 0"});
  cases.push_back(
      {request(g).with_f64("seconds_per_pose", 3600.5), "calibrate_tactile: seconds_per_pose must be ≤ 3600"});
  cases.push_back({request(g).with_f64("epochs", 2.5), "calibrate_tactile: epochs must be a whole number"});
  cases.push_back({request(g).with_f64("epochs", 20000), "calibrate_tactile: epochs must be ≤ 10000"});
  cases.push_back(
      {request(g).with_f64("sensitivity", 0), "calibrate_tactile: sensitivity must be positive and finite"});
  // NaN is refused with the same text as 0. It compares false with everything, so a test for "<=
  // 0" alone would let it through.
  cases.push_back(
      {request(g).with_f64("sensitivity", std::nan("")), "calibrate_tactile: sensitivity must be positive and finite"});
  // The value 1.5 is accepted elsewhere; it is refused here because nothing is installed that it
  // could apply to.
  cases.push_back({request(g).with_bool("install", false).with_f64("sensitivity", 1.5),
                   "calibrate_tactile: sensitivity only applies when install=true"});
  // The lock is held by someone else: the option's error still comes first.
  auto other = g.device->client_device()->tactile_calibration_guard().try_acquire();
  ASSERT_TRUE(other);
  for (auto& c : cases) {
    EventLog events;
    bool prompted = false;
    c.request.on_feedback(events.hook()).on_prompt([&](ExecutorPrompt) {
      prompted = true;
      return PromptDecision::Continue;
    });
    // Drops what the glove received before this case, so that the count below covers this run
    // alone.
    g.sim->log().clear();
    auto r = run(std::move(c.request));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), SdkError::internal(c.text));
    EXPECT_TRUE(events.all().empty()) << c.text;
    EXPECT_FALSE(prompted) << c.text;
    std::size_t requests = 0;
    // Adds 1 for each message whose type is GET or above. Messages with lower types are not
    // counted, so they may arrive without failing the test.
    for (const auto& f : g.sim->log().received()) requests += f.header.msg_type >= client::msg::GET;
    EXPECT_EQ(requests, 0u) << c.text << ": nothing sent to the glove";
  }
}

}  // namespace
}  // namespace zarn::sdk::test
