// The ZH2 branch of `zarn viz`: handedness, which fingertips are there and their metadata, zeroing, the model,
// the joint and fingertip streams, the viewer, the report, the render loop, then release and flush.
#include "commands/viz/viz.hpp"

// GCC 12 reports the coroutine frames' own delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "commands/viz/presence.hpp"
#include "console/lines.hpp"
#include "report/viz.hpp"
#include "viz/hand/runtime.hpp"
#include "viz/stream_rate.hpp"
#include "viz/tactile/fingertip_info.hpp"
#include "viz/hand/viewer.hpp"
#include "viz/hand/zero.hpp"
#include "zarn/runtime/signal.hpp"
#include "zarn/sdk/device/typed_subscribe.hpp"
#include "zarn/sdk/hand/hand_access.hpp"

namespace zarn::cli::viz {
namespace {

using core::schemas::FingertipSensorData;
using core::schemas::JointStateFrame;

// Joint and fingertip failures share this text, used both for the printed warning and for the
// recorded stream status.
std::string subscription_failed(const sdk::SdkError& e) { return "subscription failed: " + e.to_string(); }

std::expected<std::uint32_t, Error> read_node_online(const sdk::Device& device) {
  auto mask = device.get_typed<std::uint32_t>("node_online");
  if (!mask) return std::unexpected(Error(mask.error().to_string()));
  return *mask;
}

// Step 5: the warning that explains why zeroing is skipped, and whether it runs.
bool zeroing_wanted(const VizArgs& args, const TactileNodePresence& presence, const HandStreams& streams) {
  // A finger counts here only when its decoder is set, so one that was detected but whose
  // information could not be read stays false.
  std::array<bool, 5> metadata{};
  for (std::size_t f = 0; f < metadata.size(); ++f) metadata[f] = streams.tips[f].decoder.has_value();
  const bool any_present = std::any_of(presence.present.begin(), presence.present.end(), [](bool p) { return p; });
  if (!any_present) {
    console::print_warning("tactile unavailable; starting joint-only visualization");
    return false;
  }
  // An unknown presence arrives with all five flags set to true, so it passes the check above and
  // has to be caught here by its reason.
  if (presence.unknown_reason) {
    console::print_warning("tactile node presence is unknown; tactile zeroing is skipped: " + *presence.unknown_reason);
    return false;
  }
  if (count_present(metadata) != 2) {
    console::print_warning("tactile resources detected but metadata is incomplete; tactile zeroing is skipped");
    return false;
  }
  // The option is looked at last, so the warnings above are printed even when the user has turned
  // zeroing off.
  return !args.no_zero;
}

// Steps 7 and 8: the joint stream and every fingertip whose metadata was read; a failure is a warning and the
// stream's recorded status.
void subscribe_hand_streams(const sdk::Device& device, const VizConfig& config, HandStreams& streams) {
  const VizSinks sinks = VizSinks::console();
  auto joint = sdk::device_subscribe_typed<JointStateFrame>(device, "joint_states");
  if (!joint) {
    const std::string text = subscription_failed(joint.error());
    // The failure is kept in the status as well as printed, and the function carries on, because
    // the fingertips may still be usable without joints. `active` is set only on the successful
    // path.
    streams.joint.status = {StreamState::Unavailable, text};
    console::print_warning("joint_states unavailable: " + text);
  } else {
    // The rate is requested while `joint` still owns the subscription; the next statement moves it
    // into `streams`.
    request_viz_stream_rate(*joint, "joint_states", config.render_rate_hz, sinks);
    streams.joint.rx.emplace(std::move(*joint));
    streams.joint.active = true;
  }
  for (std::size_t f = 0; f < streams.tips.size(); ++f) {
    FingertipDisplayState& tip = streams.tips[f];
    // No decoder means the finger was absent or its information was not read. It is passed over
    // without a warning and its status is left as it was.
    if (!tip.decoder) continue;
    const std::string finger(FINGER_NAMES[f]);
    const std::string topic = "fingertip/" + finger + "/data";
    auto sub = sdk::device_subscribe_typed<FingertipSensorData>(device, topic);
    if (!sub) {
      const std::string text = subscription_failed(sub.error());
      console::print_warning(finger + " fingertip unavailable: " + text);
      tip.status = {StreamState::Unavailable, text};
      // Moves on to the next finger, so one failed subscription does not cost the others theirs.
      // The decoder stays set, which still counts towards `tactile` in run_hand_branch.
      continue;
    }
    request_viz_stream_rate(*sub, topic, config.render_rate_hz, sinks);
    tip.rx.emplace(std::move(*sub));
    tip.active = true;
  }
}

// Drops the receivers only; `active`, the statuses and the decoders keep their values. Resetting
// an empty receiver does nothing, so fingers that were never subscribed need no check. Where a
// viewer has started, this runs before its flush.
void release_hand_streams(HandStreams& streams) {
  streams.joint.rx.reset();
  for (auto& tip : streams.tips) tip.rx.reset();
}

}  // namespace

// Runs the steps in a fixed order, each relying on the one before: presence decides which decoders
// are read, decoders decide zeroing and subscriptions, and the loaded model is needed by the
// viewer and the render loop. An interruption during zeroing or loading returns an empty success,
// not an error. The session is left open for the caller to close, so `device` stays valid
// throughout.
asio::awaitable<std::expected<void, Error>> run_hand_branch(VizRun& run, const sdk::Device& device) {
  const VizConfig config = make_viz_config();
  auto handedness = sdk::get_handedness(device);
  if (!handedness) {
    co_return std::unexpected(Error(handedness.error().to_string()).context("failed to read Zarn Hand 2 handedness"));
  }
  const bool right = *handedness == sdk::Handedness::Right;

  // The lambda holds `device` by reference, which is sound because the read is awaited here and
  // ends before this coroutine does. If the probe gives false, the result has no finger present
  // and zeroing_wanted then reports joint-only mode.
  const TactileNodePresence presence = co_await read_tactile_node_presence(
      probe_tactile_resources(device), [&device] { return read_node_online(device); });
  HandStreams streams;
  const Warn warn = [](std::string_view text) { console::print_warning(text); };
  for (std::size_t f = 0; f < streams.tips.size(); ++f) {
    // When the presence is unknown all five flags are true, so every finger is tried and the
    // decoders show which ones answered.
    if (presence.present[f]) read_fingertip_info(device, f, streams.tips[f], warn);
  }
  if (zeroing_wanted(run.args, presence, streams)) {
    auto zeroed = co_await run_tactile_zero(device, config);
    if (!zeroed) co_return std::unexpected(std::move(zeroed.error()));
    if (*zeroed == ZeroOutcome::Interrupted) co_return std::expected<void, Error>{};
  }

  auto loaded = co_await load_model_or_interrupt(run, 2, right ? HandSide::Right : HandSide::Left, VizModelKind::Hand,
                                                 config);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // An empty optional means Ctrl+C came during the load. The message is already printed by then,
  // so the branch ends as a success.
  if (!*loaded) co_return std::expected<void, Error>{};
  // std::get throws if the variant holds another kind, so this line depends on VizModelKind::Hand
  // having been requested above.
  HandVizModel model = std::get<HandVizModel>(std::move((*loaded)->model));

  subscribe_hand_streams(device, config, streams);
  // Checked before the viewer is started, so a failure here needs no flush; the receivers go away
  // with `streams`.
  if (auto available = check_streams_available(streams.joint, streams.tips); !available) {
    co_return std::unexpected(std::move(available.error()));
  }

  auto bind = bind_address(run.args);
  if (!bind) co_return std::unexpected(std::move(bind.error()));
  FingertipDecoders decoders;
  bool tactile = false;
  for (std::size_t f = 0; f < decoders.size(); ++f) {
    decoders[f] = streams.tips[f].decoder;
    // One decoder is enough to turn the tactile part on. With decoders for fingers 0 and 3 only,
    // `tactile` is true and the other three entries stay empty.
    tactile = tactile || decoders[f].has_value();
  }
  auto viewer = start_hand_viewer({run.sn, run.args.lan, *bind, !run.args.no_open}, config, model, decoders, tactile);
  if (!viewer) {
    release_hand_streams(streams);
    co_return std::unexpected(std::move(viewer.error()));
  }
  // The URL is empty when the viewer has no web part, and the report is given that empty string.
  const std::string url = viewer->web ? viewer->web->url() : std::string();
  if (auto reported = report::emit_hand_startup_report(run.mode, run.sn, right, url, viewer->exposed); !reported) {
    release_hand_streams(streams);
    // From here on the viewer is running, so each exit first releases the streams and then flushes
    // it, warning if frames were left behind.
    warn_if_backlogged(flush_hand_viewer(std::move(*viewer)));
    co_return std::unexpected(std::move(reported.error()).context("failed to write viz startup report"));
  }
  print_running_hint(viewer->exposed);

  // This listener serves the render loop; the one used while loading the model belonged to
  // load_model_or_interrupt and ended with it.
  auto ctrl_c = rt::CtrlC::listen();
  if (!ctrl_c) {
    release_hand_streams(streams);
    warn_if_backlogged(flush_hand_viewer(std::move(*viewer)));
    co_return std::unexpected(Error("failed to listen for Ctrl+C: " + ctrl_c.error().message()));
  }
  auto end = co_await run_hand_render_loop(*viewer, model, streams, device_fingertip_metadata(device), *ctrl_c);
  // Release and flush come before `end` is examined, so they happen whether the loop failed, lost
  // its streams or was stopped.
  release_hand_streams(streams);
  warn_if_backlogged(flush_hand_viewer(std::move(*viewer)));
  if (!end) co_return std::unexpected(std::move(end.error()));
  // `all_ended` carries the reason the streams ended and turns the run into an error; without it
  // the loop's end is a normal stop.
  if (end->all_ended) co_return std::unexpected(Error("device disconnected: " + *end->all_ended));
  co_return std::expected<void, Error>{};
}

}  // namespace zarn::cli::viz
