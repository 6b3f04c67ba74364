/*
 * Runs the hand viewer's event loop and keeps the display state of one joint stream and five
 * fingertip streams. Received items go through apply_joint_frame or apply_fingertip_frame, which
 * update the newest good data, its status and the active flag. On a tick, HandRenderLoop drains
 * what is still queued, checks for silence and hands the state to log_hand_frame. An active stream
 * must have a receiver, and active is cleared when the stream ends. Ended streams do not stop the
 * loop: it returns on Ctrl-C or an error.
 */
#include "viz/hand/runtime.hpp"

#include <cstdio>
#include <limits>

#include "console/lines.hpp"
#include "viz/hand/frame.hpp"
#include "viz/tactile/fingertip_info.hpp"
#include "zarn/runtime/optional_branch.hpp"
#include "zarn/runtime/select.hpp"

namespace zarn::cli::viz {
namespace {

using core::schemas::FingertipSensorData;
using core::schemas::JointStateFrame;

// A fingertip problem while no decoded data exists yet leaves the stream Unavailable.
void record(FingertipDisplayState& s, std::string text) {
  s.status = {s.latest ? StreamState::Degraded : StreamState::Unavailable, std::move(text)};
}

void record_with_status(FingertipDisplayState& s, std::size_t finger, std::string text, const Warn& warn) {
  // The check reads the status still held from the previous problem, so it has to come before
  // record replaces it.
  set_stream_status(FINGER_NAMES[finger], s.status, text, warn);
  record(s, std::move(text));
}

void record_with_warning(FingertipDisplayState& s, std::size_t finger, std::string text, const Warn& warn) {
  warn(std::string(FINGER_NAMES[finger]) + " fingertip: " + text);
  record(s, std::move(text));
}

bool stale(const StreamStatus& status, const std::optional<rt::TimePoint>& last, rt::TimePoint now, rt::Duration limit) {
  // Only Running can go stale. The callers then set Degraded, so a silent stream is reported once
  // until a good frame makes it Running again. With a limit of 2 s, a gap of exactly 2 s is not
  // stale yet.
  return status.state == StreamState::Running && last && now - *last > limit;
}

// Takes what is queued without waiting and applies the newest frame only; a closed stream is applied after
// it. Returns what the last apply returned.
template <class T, class Apply>
bool drain_newest(StreamReceiver<T>& rx, Apply&& apply) {
  std::optional<T> newest;
  for (auto item = rx.try_recv(); item; item = rx.try_recv()) {
    if (!*item) {
      // The pending frame goes before the end so that the last data is not lost. For a queue of A,
      // B, end, A is dropped, B is applied, and the end comes last and gives the return value.
      if (newest) apply(StreamItem<T>(std::move(*newest)));
      return apply(std::move(*item));
    }
    newest = std::move(**item);
  }
  return newest ? apply(StreamItem<T>(std::move(*newest))) : false;
}


template <class State>
auto gated(State& s) {
  using B = decltype(s.rx->on_recv());
  // The active check comes first, so the receiver of an ended stream is not asked again. Such a
  // stream yields an empty branch instead of dropping out, which leaves the indices of the other
  // branches as they are.
  return rt::OptionalBranch<B>{s.active ? std::optional<B>(s.rx->on_recv()) : std::nullopt};
}

std::expected<FingertipDecoder, Error> read_decoder(const sdk::Device& device, std::size_t finger) {
  auto info = fetch_fingertip_info(device, finger);
  if (!info) return std::unexpected(std::move(info).error());
  return build_fingertip_decoder(*info, finger);
}

// Microseconds since `start`, 0 before it, saturating.
std::uint64_t elapsed_us(rt::TimePoint start, rt::TimePoint now) {
  if (now <= start) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  return us < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(us);
}

}  // namespace

FingertipMetadata device_fingertip_metadata(const sdk::Device& device) {
  // The lambda captures the Device object by copy, so the returned callbacks do not depend on the
  // caller's reference staying alive.
  return {decode_fingertip_frame, [device](std::size_t finger) { return read_decoder(device, finger); }};
}

void read_fingertip_info(const FingertipMetadata& metadata, std::size_t finger, FingertipDisplayState& state, const Warn& warn) {
  auto decoder = metadata.refresh(finger);
  // Success resets the status to its default, and Running comes later with a decoded frame. On
  // failure an earlier decoder is left in place.
  if (decoder) {
    state.decoder = std::move(*decoder);
    state.status = {};
    return;
  }
  const std::string text = "metadata unavailable: " + decoder.error().alternate();
  warn(std::string(FINGER_NAMES[finger]) + " fingertip " + text);
  state.status = {StreamState::Unavailable, text};
}

void read_fingertip_info(const sdk::Device& device, std::size_t finger, FingertipDisplayState& state, const Warn& warn) {
  read_fingertip_info(device_fingertip_metadata(device), finger, state, warn);
}

void set_stream_status(std::string_view name, const StreamStatus& current, std::string_view message, const Warn& warn) {
  // This only decides whether to warn; the callers write the status afterwards. Ten bad frames in
  // a row with the same text warn once, but another text or a Running state in between makes the
  // warning appear again.
  const bool shown = (current.state == StreamState::Degraded || current.state == StreamState::Unavailable) && current.message == message;
  if (!shown) warn(std::string(name) + ": " + std::string(message));
}

bool apply_joint_frame(JointDisplayState& s, HandVizModel& model, StreamItem<JointStateFrame> item, rt::TimePoint now,
                       const Warn& warn) {
  if (!item) {
    const std::string text = "joint_states stream ended: " + item.error().text;
    warn(text);
    s.status = {StreamState::Degraded, text};
    s.active = false;
    return true;
  }
  // Positions go into the model first, because the item is moved into latest further down. On
  // failure latest, frames and last_good keep their old values.
  auto applied = apply_joint_positions(model, *item);
  if (!applied) {
    const std::string text = "invalid joint frame: " + applied.error().alternate();
    set_stream_status("joint_states", s.status, text, warn);
    s.status = {StreamState::Degraded, text};
    return false;
  }
  s.latest = std::move(*item);
  ++s.frames;
  s.last_good = now;
  // A partial frame still counts as good data and renews last_good; only the status says Degraded.
  if (applied->missing > 0) {
    const std::string text = std::to_string(applied->missing) + " joints absent in latest online-only frame";
    set_stream_status("joint_states", s.status, text, warn);
    s.status = {StreamState::Degraded, text};
  } else {
    s.status = {StreamState::Running, {}};
  }
  return false;
}

std::expected<bool, Error> drain_joint_states(JointDisplayState& s, HandVizModel& model, rt::TimePoint now, const Warn& warn) {
  if (!s.active || !s.rx) return std::unexpected(Error("joint drain is guarded by active state"));
  return drain_newest(*s.rx, [&](auto item) { return apply_joint_frame(s, model, std::move(item), now, warn); });
}

bool apply_fingertip_frame(FingertipDisplayState& s, std::size_t finger, StreamItem<FingertipSensorData> item,
                           const FingertipMetadata& metadata, rt::TimePoint now, const Warn& warn) {
  if (!item) {
    const std::string text = "stream ended: " + item.error().text;
    warn(std::string(FINGER_NAMES[finger]) + " fingertip " + text);
    record(s, text);
    s.active = false;
    return true;
  }
  if (!s.decoder) return false;  // no metadata: the frame is dropped
  const FingertipSensorData& frame = *item;
  if (frame.info_digest == s.decoder->digest) {
    auto reading = metadata.decode(*s.decoder, frame);
    // A payload that fails to decode leaves the last reading in latest, so it stays on display.
    if (!reading) {
      record_with_status(s, finger, "invalid payload: " + reading.error().alternate(), warn);
      return false;
    }
    s.latest = std::move(*reading);
    s.status = {StreamState::Running, {}};
    s.last_good = now;
    return false;
  }
  // The frame belongs to other metadata, so the decoder is fetched again within this call. The
  // problem is recorded first and is cleared only once the new reading is in place.
  record_with_status(s, finger, "metadata digest changed (" + digest_text(s.decoder->digest) + " -> " + digest_text(frame.info_digest) + ")", warn);
  auto fresh = metadata.refresh(finger);
  if (!fresh) {
    record_with_warning(s, finger, "metadata refresh failed: " + fresh.error().alternate(), warn);
    return false;
  }
  // The new decoder is used only if it fits this very frame. With A held and a frame of B, a
  // refresh that gives B goes on to decoding, while one that gives C is rejected and A is kept.
  if (fresh->digest != frame.info_digest) {
    record_with_warning(s, finger, "refreshed metadata digest " + digest_text(fresh->digest) + " does not match frame " + digest_text(frame.info_digest), warn);
    return false;
  }
  auto reading = metadata.decode(*fresh, frame);
  if (!reading) {
    record_with_warning(s, finger, "invalid payload after metadata refresh: " + reading.error().alternate(), warn);
    return false;
  }
  // Decoder and reading are replaced together after the checks have passed, so a failed refresh or
  // decode does not leave a new decoder beside an old reading.
  s.decoder = std::move(*fresh);
  s.latest = std::move(*reading);
  s.status = {StreamState::Running, {}};
  s.last_good = now;
  return false;
}

std::expected<bool, Error> drain_fingertip(FingertipDisplayState& s, std::size_t finger, const FingertipMetadata& metadata, rt::TimePoint now,
                                           const Warn& warn) {
  if (!s.active || !s.rx) return std::unexpected(Error("fingertip drain is guarded by active state"));
  drain_newest(*s.rx, [&](auto item) { return apply_fingertip_frame(s, finger, std::move(item), metadata, now, warn); });
  // The stream was active on entry, so being inactive now means that it ended during this drain.
  return !s.active;
}

std::string format_no_frame_duration(rt::Duration limit) {
  char buf[64];
  // The text gives the limit, not the time really waited: a limit of 2 s reads 2.0 s however late
  // the check runs.
  std::snprintf(buf, sizeof buf, "no frame received for %.1f s", std::chrono::duration<double>(limit).count());
  return buf;
}

void check_joint_stale(JointDisplayState& s, rt::TimePoint now, rt::Duration limit, const Warn& warn) {
  if (!stale(s.status, s.last_good, now, limit)) return;
  s.status = {StreamState::Degraded, format_no_frame_duration(limit)};
  warn("joint_states: " + s.status.message);
}

void check_fingertip_stale(FingertipDisplayState& s, std::size_t finger, rt::TimePoint now, rt::Duration limit, const Warn& warn) {
  if (!stale(s.status, s.last_good, now, limit)) return;
  s.status = {StreamState::Degraded, format_no_frame_duration(limit)};
  warn(std::string(FINGER_NAMES[finger]) + " fingertip: " + s.status.message);
}

// Returns a class, not a count: 0 for none, 1 for some, 2 for all five. Three flags set give 1.
int count_present(const std::array<bool, 5>& flags) {
  int n = 0;
  for (bool f : flags) n += f ? 1 : 0;
  return n == 0 ? 0 : n == 5 ? 2 : 1;
}

std::expected<void, Error> check_streams_available(const JointDisplayState& joint, const std::array<FingertipDisplayState, 5>& tips) {
  // One subscribed stream is enough to start; the reasons are collected only when none has a
  // receiver.
  if (joint.rx) return {};
  for (const auto& t : tips) {
    if (t.rx) return {};
  }
  auto reason = [](const StreamStatus& s) { return s.message.empty() ? std::string("subscription unavailable") : s.message; };
  std::string text = "zarn viz cannot start because all real-time data streams are unavailable:";
  text += "\n  joint state: " + reason(joint.status);
  for (std::size_t f = 0; f < 5; ++f) text += "\n  " + std::string(FINGER_NAMES[f]) + " fingertip: " + reason(tips[f].status);
  return std::unexpected(Error(text));
}

asio::awaitable<std::expected<VizEvent, Error>> select_viz_events(rt::CtrlCListener& ctrl_c, HandStreams& streams, rt::Interval& tick) {
  // gated dereferences the receiver of an active stream, so that pairing is checked before the
  // branches are built.
  if (streams.joint.active && !streams.joint.rx) co_return std::unexpected(Error("joint receive is guarded by active state"));
  for (const auto& t : streams.tips) {
    if (t.active && !t.rx) co_return std::unexpected(Error("tactile receive is guarded by active state"));
  }
  auto& tips = streams.tips;
  // The branch order fixes the variant index on which run_hand_render_loop switches, so moving a
  // branch means changing the event constants as well.
  co_return co_await rt::select_random(ctrl_c.on_press(), gated(streams.joint), gated(tips[0]), gated(tips[1]), gated(tips[2]), gated(tips[3]),
                                       gated(tips[4]), tick.on_tick());
}

HandRenderLoop::HandRenderLoop(HandViewer& viewer, HandVizModel& model, HandStreams& streams, FingertipMetadata metadata, Warn warn,
                               rt::TimePoint start)
    : viewer_(viewer), model_(model), streams_(streams), metadata_(std::move(metadata)), warn_(std::move(warn)), start_(start) {
  // Remembers whether there was a stream at the start, so that a viewer without one does not
  // report that all have ended.
  expected_ = streams_.joint.rx.has_value();
  for (const auto& t : streams_.tips) expected_ = expected_ || t.rx.has_value();
}

void HandRenderLoop::on_joint(StreamItem<JointStateFrame> item, rt::TimePoint now) {
  if (apply_joint_frame(streams_.joint, model_, std::move(item), now, warn_)) ended_ = true;
}

void HandRenderLoop::on_fingertip(std::size_t finger, StreamItem<FingertipSensorData> item, rt::TimePoint now) {
  auto& tip = streams_.tips[finger];
  apply_fingertip_frame(tip, finger, std::move(item), metadata_, now, warn_);
  if (!tip.active) ended_ = true;
}

std::expected<void, Error> HandRenderLoop::on_tick(rt::TimePoint now) {
  auto& joint = streams_.joint;
  auto& tips = streams_.tips;
  if (joint.active) {
    // Draining before rendering lets the tick show the newest queued frame, and draining before
    // the stale check lets that frame count as a sign of life.
    auto r = drain_joint_states(joint, model_, now, warn_);
    if (!r) return std::unexpected(std::move(r).error());
    ended_ = ended_ || *r;
  }
  for (std::size_t f = 0; f < tips.size(); ++f) {
    if (!tips[f].active) continue;
    auto r = drain_fingertip(tips[f], f, metadata_, now, warn_);
    if (!r) return std::unexpected(std::move(r).error());
    ended_ = ended_ || *r;
  }
  const auto limit = std::chrono::duration_cast<rt::Duration>(viewer_.config.stale_limit);
  check_joint_stale(joint, now, limit, warn_);
  for (std::size_t f = 0; f < tips.size(); ++f) check_fingertip_stale(tips[f], f, now, limit, warn_);

  bool any_active = joint.active;
  for (const auto& t : tips) any_active = any_active || t.active;
  // Needs an end seen by this loop, not just inactive streams. The text is kept for HandLoopEnd,
  // and ticks go on with the last data until Ctrl-C.
  if (expected_ && ended_ && !any_active && !all_ended_) all_ended_ = "all device streams ended";

  // The newest device stamp, else the time the loop has run.
  std::uint64_t stamp = joint.latest ? joint.latest->header.timestamp_us : 0;
  FingertipDecoders decoders;
  FingertipReadings readings;
  for (std::size_t f = 0; f < tips.size(); ++f) {
    decoders[f] = tips[f].decoder;
    readings[f] = tips[f].latest;
    // The newest stamp wins: joints at 1000 with fingertips at 1200 and 900 give 1200.
    if (tips[f].latest) stamp = std::max(stamp, tips[f].latest->timestamp_us);
  }
  if (stamp == 0) stamp = elapsed_us(start_, now);
  // The joint stamp is passed apart from the overall one, so a newer fingertip reading alone does
  // not cause the transforms to be written again. The input holds references, so the local arrays
  // have to outlive the call below.
  const HandFrameInput input{model_, decoders, readings, stamp, joint.latest.has_value(), joint.latest ? joint.latest->header.timestamp_us : 0};
  if (auto r = log_hand_frame(viewer_, input); !r) return std::unexpected(std::move(r).error().context("failed to update Velna visualization"));
  return {};
}

HandLoopOutput HandLoopOutput::console() {
  return {[](std::string_view t) { console::print_warning(t); }, [](std::string_view t) { console::write_stderr(t); }};
}

asio::awaitable<std::expected<HandLoopEnd, Error>> run_hand_render_loop(HandViewer& viewer, HandVizModel& model, HandStreams& streams,
                                                                        FingertipMetadata metadata, rt::CtrlCListener& ctrl_c, HandLoopOutput out) {
  HandRenderLoop loop(viewer, model, streams, std::move(metadata), out.warn, rt::clock().now());
  rt::Interval tick(duration_from_rate(viewer.config.render_rate_hz));
  for (;;) {
    auto event = co_await select_viz_events(ctrl_c, streams, tick);
    if (!event) co_return std::unexpected(std::move(event).error());
    // Taken after the wait, so last_good records when a frame was handled, not when the wait
    // began.
    const auto now = rt::clock().now();
    switch (event->index()) {
      case kCtrlCEvent:
        out.err("\ninterrupted, disconnecting...\n");
        co_return HandLoopEnd{loop.all_ended()};
      case kJointEvent:
        loop.on_joint(std::get<kJointEvent>(std::move(*event)), now);
        break;
      case kTickEvent:
        if (auto r = loop.on_tick(now); !r) co_return std::unexpected(std::move(r).error());
        break;
      // std::get needs its index at compile time, so each finger has its own case.
      case kFirstFingertipEvent + 0: loop.on_fingertip(0, std::get<kFirstFingertipEvent + 0>(std::move(*event)), now); break;
      case kFirstFingertipEvent + 1: loop.on_fingertip(1, std::get<kFirstFingertipEvent + 1>(std::move(*event)), now); break;
      case kFirstFingertipEvent + 2: loop.on_fingertip(2, std::get<kFirstFingertipEvent + 2>(std::move(*event)), now); break;
      case kFirstFingertipEvent + 3: loop.on_fingertip(3, std::get<kFirstFingertipEvent + 3>(std::move(*event)), now); break;
      case kFirstFingertipEvent + 4: loop.on_fingertip(4, std::get<kFirstFingertipEvent + 4>(std::move(*event)), now); break;
      default: break;
    }
  }
}

}  // namespace zarn::cli::viz
