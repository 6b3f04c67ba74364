// g++ 12 mistakes the coroutine frame's own allocation and release for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "execute/executors/calibrate/entry.hpp"

#include <algorithm>
#include <array>
#include <fmt/ranges.h>
#include <zarn/nlohmann_json.hpp>

#include "execute/executors/calibrate/calibration_recording/run_dir.hpp"
#include "execute/executors/calibrate/collector.hpp"
#include "execute/executors/calibrate/errors.hpp"
#include "execute/executors/calibrate/run_recording.hpp"
#include "telemetry/algorithm_data/ik_calibration.hpp"
#include "zarn/client/manager/client_device.hpp"
#include "zarn/gauge/api/calibrate.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/device/blocking_calls.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/subscription_hub/hub.hpp"
#include "zarn/sdk/telemetry/context.hpp"
#include "zarn/sdk/telemetry/events.hpp"
#include "zarn/sdk/telemetry/telemetry.hpp"
#include "zarn/sdk/user/paths.hpp"
#include "zarn/sdk/user/registry.hpp"
#include "zarn/sdk/user_bundle/import.hpp"

namespace zarn::sdk::calibrate {
namespace {

using calibration_recording::RecordingSource;
using core::schemas::EmfPoseArray;
namespace log = rt::log;

template <class T>
using Result = std::expected<T, SdkError>;

SdkError fail(CalibrateError code, std::string message) { return calibrate_error(code, std::move(message)); }

// A flag that is absent, or not a bool, is false.
bool bool_param(const TypedFields& params, std::string_view key) {
  const TypedValue* v = typed_fields_find(params, key);
  return v && typed_value_as_bool(*v).value_or(false);
}

// An absent parameter means ZarnSdk, but one that is present must be a string equal to one of the
// labels. A new source is accepted only once it is added to the list in the loop.
Result<RecordingSource> read_recording_source(const TypedFields& params) {
  const TypedValue* v = typed_fields_find(params, "recording_source");
  if (!v) return RecordingSource::ZarnSdk;
  const auto text = typed_value_as_string(*v);
  if (!text) return std::unexpected(fail(CalibrateError::InvalidRecordingSource, recording_source_type_message()));
  for (auto s : {RecordingSource::ZarnCli, RecordingSource::ZarnVerude, RecordingSource::ZarnSdk}) {
    if (*text == calibration_recording::recording_source_label(s)) return s;
  }
  return std::unexpected(fail(CalibrateError::InvalidRecordingSource, invalid_recording_source_message(*text)));
}

// The value has no effect on the calibration but is still validated: a wrong type or an unknown
// name ends the run, and the two known names only log a warning.
Result<void> check_hand_profile(const TypedFields& params) {
  const TypedValue* v = typed_fields_find(params, "hand_profile");
  if (!v) return {};
  const auto text = typed_value_as_string(*v);
  if (!text) return std::unexpected(fail(CalibrateError::HandProfileType, hand_profile_type_message()));
  if (*text != "zarnhand" && *text != "zarnhand2") {
    return std::unexpected(fail(CalibrateError::InvalidHandProfile, invalid_hand_profile_message(*text)));
  }
  log::warn(kCalibrateTarget,
            "[calibrate] hand_profile=\"{}\" is deprecated and ignored: the profile dimension was removed and "
            "calibration now always produces one hand model per side using the canonical baseline. Remove this "
            "parameter from your call.",
            *text);
  return {};
}

// The poses the library needs, in the table's order.
Result<std::vector<const CalibrationPose*>> poses_to_collect() {
  const auto required = gauge::required_poses();
  std::vector<std::string> missing;
  std::vector<std::string> names;
  for (const auto& [sdk_name, library_name] : required) {
    names.push_back(sdk_name);
    const bool known = std::ranges::any_of(CALIBRATION_POSES, [&](const CalibrationPose& p) { return p.name == sdk_name; });
    if (!known) missing.push_back(sdk_name);
  }
  // The loop gathers every unknown pose before failing, so the message can name them all.
  if (!missing.empty()) return std::unexpected(fail(CalibrateError::PoseTimedOut, missing_poses_message(missing)));
  std::vector<const CalibrationPose*> out;
  for (const auto& p : CALIBRATION_POSES) {
    // The pointers refer to entries of the CALIBRATION_POSES table and not to copies, so they stay
    // valid for the whole run.
    if (std::ranges::find(names, p.name) != names.end()) out.push_back(&p);
  }
  log::info(kCalibrateTarget, "[calibrate] Will collect {} poses (gauge required: {})", out.size(), names);
  return out;
}

// Keeps the pose names as keys and the finger order of each frame, and passes quaternions as x, y,
// z, w. The collector has already refused frames without exactly five finite poses, so nothing is
// checked again here.
gauge::CalibrationObservations observations_of(const CollectedFrames& frames) {
  gauge::CalibrationObservations out;
  for (const auto& [pose, list] : frames) {
    auto& dst = out[pose];
    dst.reserve(list.size());
    for (const auto& f : list) {
      gauge::CalibrationFrame frame;
      for (const auto& p : f.poses) {
        const auto& o = p.pose.orientation;
        frame.fingers.push_back({.target = {.quaternion = {o.x, o.y, o.z, o.w}, .position = p.pose.position}});
      }
      dst.push_back(std::move(frame));
    }
  }
  return out;
}

// Optional fields are left out when unset and do not appear as null; the keys keep the order in
// which they are added.
nlohmann::ordered_json user_json(const UserInfo& u) {
  nlohmann::ordered_json j;
  j["user_id"] = u.user_id;
  j["display_name"] = u.display_name;
  if (u.description) j["description"] = *u.description;
  j["is_default"] = u.is_default;
  j["created_at"] = u.created_at;
  j["updated_at"] = u.updated_at;
  if (u.external_id) j["external_id"] = *u.external_id;
  return j;
}


// Text that is empty or all whitespace gives an empty string. For "  a b \n", b = 2 and e = 4, so
// three characters remain: "a b".
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Parameters of the removed profile choice, deleted from the user's store whenever a model is
// published.
constexpr std::array<std::string_view, 5> kLegacyParams = {
    "calibration.hand_profile", "calibration.hand_model_paths.zarnhand", "calibration.hand_model_paths.zarnhand2",
    "calibration.hand_model_paths.hand_1", "calibration.hand_model_paths.hand_2"};


}  // namespace

// Writes the model file first, then updates the parameters, and tells the hub last. An error
// return can therefore leave the file written while the parameters are unchanged.
std::expected<std::filesystem::path, SdkError> publish_calibrated_hand_model(SdkParamStore& store,
                                                                             std::string_view user_id,
                                                                             Handedness side, std::string_view urdf) {
  // One install into a user at a time, a bundle's import included.
  auto lock = acquire_user_import_lock(user_id, user_display_name(user_id));
  if (!lock) return std::unexpected(fail(CalibrateError::PublishFailed, publish_failed_message(lock.error())));
  auto path = write_user_hand_model(user_id, side, urdf);
  if (!path) return std::unexpected(fail(CalibrateError::PublishFailed, publish_failed_message(path.error())));

  // True when the user has pointed the path parameter at a model outside both of the user's
  // standard places. That choice is respected: the file is still written, but hand_model_content
  // is left alone. A missing, blank or non-string value does not count as a choice.
  bool own_model = false;
  if (auto v = store.get("calibration.hand_model_path")) {
    if (const auto* s = v->get_if<std::string>()) {
      const std::string chosen = trim(*s);
      own_model = !chosen.empty() && !is_user_hand_model_path(user_id, chosen) &&
                  !is_user_custom_hand_model_path(user_id, chosen);
    }
  }
  if (!own_model) {
    if (auto set = store.set("hand_model_content", std::string(urdf)); !set) {
      return std::unexpected(fail(CalibrateError::PublishFailed, publish_failed_message(set.error())));
    }
  }

  bool removed = false;
  // remove() stands on the left of || so that it runs for every key; the other way round, the
  // first success would skip the rest.
  for (auto key : kLegacyParams) removed = store.remove(key).has_value() || removed;
  if (removed) {
    // A failed flush is only logged, since the new model is already in place by now.
    if (auto flushed = store.flush_current_user(); !flushed) {
      log::warn(kCalibrateTarget, "[calibrate] failed to persist legacy IK param cleanup: {}", flushed.error().to_string());
    } else {
      log::info(kCalibrateTarget, "[calibrate] removed legacy hand profile params from user params");
    }
  }
  // Comes after the file and the parameters, so that whoever reloads because of it finds the new
  // model.
  subscription_hub()->mark_user_hand_urdf_updated(user_id, side);
  log::info(kCalibrateTarget, "[calibrate] published user hand model to {}; online IK resources will reload",
            path->string());
  return *path;
}

namespace {

// What the checks before the collection settled, handed to the rest of the run.
struct RunSetup {
  SdkParamStorePtr store;
  std::string user_id;
  UserInfo user;
  // Shared with the set_rate function inside the restore guard, which needs the same subscription.
  std::shared_ptr<Subscription<EmfPoseArray>> sub;
  // If the setup is destroyed before the collection takes this guard, its destructor still brings
  // the rate back.
  EmfRateRestore restore;
  std::vector<const CalibrationPose*> poses;
  bool skip_constraints = false;
  bool include_quality = false;
  // The device's own text, reported unchanged in the result; handedness is the value the code
  // decides by.
  std::string hand_side;
  Handedness handedness = Handedness::Left;
};

// The hash travels beside the response because the recording's finish needs it, while the caller
// receives only the response.
struct RunOutcome {
  ExecuteResponse response;
  std::string urdf_sha256;
};

// Steps from the collection to the result, with the recording (or none) fed by the collection.
asio::awaitable<std::expected<RunOutcome, SdkError>> collect_fit_publish(const ExecutorContext& ctx, RunSetup setup,
                                                                        const CollectionRecorder* recorder) {
  const SdkParamStorePtr& store = setup.store;
  const std::string& user_id = setup.user_id;
  // The library and the collector use opposite flags: for a left hand mirror_y is true and the
  // request's mirror is false, for a right hand the reverse.
  const bool mirror_y = setup.handedness == Handedness::Left;
  const Handedness handedness = setup.handedness;
  auto& sub = setup.sub;
  auto frame_source = subscription_frame_source(sub);
  CollectionRequest request{.poses = std::move(setup.poses),
                            .skip_constraints = setup.skip_constraints,
                            .mirror = !mirror_y,
                            .feedback = ctx.feedback,
                            .recorder = recorder};
  // Takes over the guard, so the rate has been restored, or the attempt logged, by the time this
  // returns.
  auto collect = collect_poses_at_full_rate(*frame_source, ctx.cancel, std::move(request), std::move(setup.restore));
  auto frames = co_await std::move(collect);
  frame_source.reset();
  // Must follow the restore, which sets the rate through this same subscription. The result is
  // tested only afterwards, so a failed collection releases it as well.
  sub->release();
  if (!frames) co_return std::unexpected(frames.error());
  log::info(kCalibrateTarget, "[calibrate] Collection complete: {} poses", frames->size());

  // A change of user during the collection is caught here, before time is spent on the fit.
  if (auto same = store->check_user(user_id); !same) {
    co_return std::unexpected(fail(CalibrateError::UserChanged, user_changed_message(same.error())));
  }

  // The observations are built before the job is queued and then moved into the library. The
  // collected frames themselves stay here for the telemetry and the counts in the result.
  auto fit = on_blocking_pool([obs = observations_of(*frames), mirror_y]() mutable {
    return gauge::calibrate_hand(std::move(obs), mirror_y, false);
  });
  auto fitted = co_await std::move(fit);
  // A job that did not complete and an error reported by the library are separate results with
  // separate codes.
  if (!fitted) co_return std::unexpected(fail(CalibrateError::TaskPanicked, task_panicked_message(fitted.error().to_string())));
  if (!*fitted) co_return std::unexpected(fail(CalibrateError::LibraryFailed, library_failed_message(fitted->error().message())));
  const gauge::CalibrationOutput output = std::move(**fitted);

  // The last look at the token in this function: once publishing begins, a cancellation no longer
  // stops the remaining steps.
  if (ctx.cancel.is_cancelled()) co_return std::unexpected(calibration_cancelled());
  // The store may have been switched to another user while the library ran: that user must not get this model.
  if (auto same = store->check_user(user_id); !same) {
    co_return std::unexpected(fail(CalibrateError::UserChanged, user_changed_message(same.error())));
  }

  // The job holds its own reference to the store and its own copy of the model text, because
  // output is still needed for the hash and the quality figures.
  auto publish = on_blocking_pool([store, id = user_id, handedness, urdf = output.urdf] {
    return publish_calibrated_hand_model(*store, id, handedness, urdf);
  });
  auto published = co_await std::move(publish);
  if (!published) co_return std::unexpected(fail(CalibrateError::PublishFailed, publish_failed_message(SdkError::internal(published.error().to_string()))));
  if (!*published) co_return std::unexpected(published->error());
  const std::filesystem::path urdf_path = **published;
  // Taken over the same text that was published, so it identifies that exact model.
  const std::string urdf_sha256 = telemetry::sha256_hex(output.urdf);

  // Telemetry cannot fail the run: both kinds of error are logged at debug level and the result is
  // built regardless. The frames are copied because their counts are read again below.
  if (telemetry::telemetry_initialized() && telemetry::telemetry_upload_enabled()) {
    // The profile reference comes from the side calibrated, the calibration's from its model; both are salted.
    auto record = on_blocking_pool([frames = *frames, profile = std::string(to_string(handedness)),
                                    calibration = urdf_sha256,
                                    serial = ctx.device.client_device()->serial_number()] {
      return telemetry::algorithm_data::record_ik_calibration(profile, calibration, frames, serial);
    });
    auto recorded = co_await std::move(record);
    if (!recorded) {
      const telemetry::algorithm_data::AlgorithmDataError failed{
          telemetry::algorithm_data::AlgorithmDataError::Kind::BlockingTask, recorded.error().to_string()};
      log::debug(kCalibrateTarget, "failed to record data.ik_calibration: {}", failed.message());
    } else if (!*recorded) {
      log::debug(kCalibrateTarget, "failed to record data.ik_calibration: {}", recorded->error().message());
    }
  }

  nlohmann::ordered_json result;
  result["poses_collected"] = frames->size();
  // Made an object explicitly, since a default JSON value would be written as null if no pose were
  // added. The map behind it is sorted, so poses appear by name and not in collection order.
  nlohmann::ordered_json per_pose = nlohmann::ordered_json::object();
  for (const auto& [pose, list] : *frames) per_pose[pose] = list.size();
  result["frames_per_pose"] = std::move(per_pose);
  result["handedness"] = setup.hand_side;
  result["calibrated_urdf"] = urdf_path.string();
  result["sdk_user"] = user_json(setup.user);
  if (setup.include_quality) add_quality_metrics(result, output);
  // The replace handler substitutes invalid UTF-8, for example in a display name, where the
  // default handler would throw after the model has been published.
  co_return RunOutcome{.response = ExecuteResponse::completed(
                           std::string(kCalibrateOperation),
                           result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                       .urdf_sha256 = urdf_sha256};
}


}  // namespace

void add_quality_metrics(nlohmann::ordered_json& result, const gauge::CalibrationOutput& output) {
  result["quality_grade"] = output.quality.quality_grade;
  result["position_rms_mm"] = output.quality.position_rms_mm;
  result["rotation_rms_deg"] = output.quality.rotation_rms_deg;
  result["hyperext_joints"] = output.quality.hyperext_joints;
  // A default JSON value is null, so the key is present even when no spread was computed.
  nlohmann::ordered_json spread;  // null
  if (output.origin_spread) spread = {{"widest_mm", output.origin_spread->widest_mm}, {"joint", output.origin_spread->joint}};
  result["origin_spread"] = std::move(spread);
}

// Settles parameters, user, subscription, poses and hand side before it touches the stream's rate,
// so those failures have nothing to undo. Once the rate is forced, the exits before the collection
// await the restore themselves, and later the collection does it. The recording starts last and is
// finished for success and failure alike.
ExecuteRun calibrate_executor_run(ExecutorContext ctx) {
  log::info(kCalibrateTarget, "[calibrate] Starting calibration pipeline");
  const auto source = read_recording_source(ctx.params);
  if (!source) co_return std::unexpected(source.error());

  const SdkParamStorePtr store = ctx.device.param_store();
  auto user_id = store->user();
  if (!user_id) co_return std::unexpected(fail(CalibrateError::UserUnavailable, user_unavailable_message(user_id.error())));
  auto user = find_user(*user_id);
  if (!user) co_return std::unexpected(fail(CalibrateError::UserLookupFailed, user_unavailable_message(user.error())));
  // A calibrated model is stored under a user, so the default user and one without an id are
  // refused before the device is involved.
  if (user->is_default || user->user_id.empty()) co_return std::unexpected(fail(CalibrateError::DefaultUser, default_user_message()));

  auto subscribed = device_subscribe_typed<EmfPoseArray>(ctx.device, "emf_poses");
  if (!subscribed) {
    log::error(kCalibrateTarget, "[calibrate] Failed to subscribe to emf_poses: {}", subscribed.error().to_string());
    co_return std::unexpected(fail(CalibrateError::SubscribeFailed, subscribe_failed_message(subscribed.error())));
  }
  // Shared because the rate control below and the collection both work on this one subscription.
  auto sub = std::make_shared<Subscription<EmfPoseArray>>(std::move(*subscribed));

  const bool skip_constraints = bool_param(ctx.params, "skip_constraints");
  const bool include_quality = bool_param(ctx.params, "include_quality_metrics");
  if (auto ok = check_hand_profile(ctx.params); !ok) co_return std::unexpected(ok.error());
  auto poses = poses_to_collect();
  if (!poses) co_return std::unexpected(poses.error());

  // The property read may block on the device, so it runs on the pool with its own copy of the
  // device handle.
  auto side_read = on_blocking_pool([dev = ctx.device] { return dev.get_typed<std::string>("hand_side"); });
  auto side_text = co_await std::move(side_read);
  if (!side_text) co_return std::unexpected(SdkError::internal(side_text.error().to_string()));
  if (!*side_text) {
    co_return std::unexpected(fail(CalibrateError::HandSideReadFailed, hand_side_read_failed_message(side_text->error())));
  }
  const std::string hand_side = **side_text;
  // The match is exact and case-sensitive: "Left" is refused, and no side is assumed in its place.
  if (hand_side != "left" && hand_side != "right") {
    co_return std::unexpected(fail(CalibrateError::UnknownHandSide, unknown_hand_side_message(hand_side)));
  }
  const Handedness handedness = hand_side == "left" ? Handedness::Left : Handedness::Right;
  const bool mirror_y = handedness == Handedness::Left;
  log::info(kCalibrateTarget, "[calibrate] hand_side={}, handedness={}, mirror_y={}", hand_side,
            mirror_y ? "Left" : "Right", mirror_y);

  // The rate is read from the hub under the name of the underlying stream, but set through the
  // subscription. The second function holds a reference to that subscription, which keeps it alive
  // for as long as a restore is due.
  EmfRateControl control{
      [hub = subscription_hub(), name = ctx.device.name()] { return hub->get_stream_rate(name, "emf_raw_data"); },
      [sub](std::uint16_t hz) { return sub->set_rate(hz); }};
  auto force = force_emf_full_rate(std::move(control));
  auto restore = co_await std::move(force);
  if (!restore) co_return std::unexpected(restore.error());

  // Catches a cancellation that came while the rate was being changed. Awaiting the restore means
  // it has been tried before the error is returned; leaving it to the destructor would not wait.
  if (ctx.cancel.is_cancelled()) {
    auto back = restore_emf_rate(*restore);
    co_await std::move(back);
    co_return std::unexpected(calibration_cancelled());
  }
  auto start_recording = RunRecording::start(ctx.device, *user_id, hand_side, *source, ctx.cancel);
  auto recording = co_await std::move(start_recording);
  // The same duty as for a cancellation: the rate is already forced and no collection will run to
  // restore it.
  if (!recording) {
    auto back = restore_emf_rate(*restore);
    co_await std::move(back);
    co_return std::unexpected(recording.error());
  }

  // From here on the setup owns the guard, the subscription and the poses; the locals they were
  // moved from must not be used again.
  RunSetup setup{.store = store,
                 .user_id = *user_id,
                 .user = std::move(*user),
                 .sub = std::move(sub),
                 .restore = std::move(*restore),
                 .poses = std::move(*poses),
                 .skip_constraints = skip_constraints,
                 .include_quality = include_quality,
                 .hand_side = hand_side,
                 .handedness = handedness};
  // The recorder pointer comes from the recording, which stays in this coroutine and so outlives
  // the steps that use it.
  auto run = collect_fit_publish(ctx, std::move(setup), recording->recorder());
  auto outcome = co_await std::move(run);
  // finish receives a pointer to the error inside outcome, so the error may be moved out only
  // after the await below has ended.
  auto finish = recording->finish(outcome ? nullptr : &outcome.error(),
                                  outcome ? std::optional(outcome->urdf_sha256) : std::nullopt);
  co_await std::move(finish);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(outcome->response);
}

}  // namespace zarn::sdk::calibrate
