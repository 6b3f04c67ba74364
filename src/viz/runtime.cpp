/*
 * Keeps the display state of one joint stream and five fingertip streams up to date. A drain
 * function empties a receiver without waiting and hands the newest frame to the matching apply
 * function, which updates the data, the time of the last good frame and the status. The stale
 * checks then degrade a running stream that has been silent too long. Problems go to the warn
 * callback as well as into the status. A closed stream clears active, and from then on its drain
 * function returns an error.
 */
#include "viz/runtime.hpp"

#include <cstdio>

namespace zarn::cli::viz {
namespace {

using core::schemas::FingertipSensorData;
using core::schemas::JointStateFrame;
using rt::broadcast::RecvError;

std::string recv_text(const RecvError& e) { return e.to_string(); }

// A fingertip problem while no decoded data exists yet leaves the stream Unavailable.
void record(FingertipDisplayState& s, std::string text) {
  s.status = {s.latest ? StreamState::Degraded : StreamState::Unavailable, std::move(text)};
}

// The warning has to come first: set_stream_status compares the text with the old status, which
// record then overwrites.
void record_with_status(FingertipDisplayState& s, std::size_t finger, std::string text, const Warn& warn) {
  set_stream_status(FINGER_NAMES[finger], s.status, text, warn);
  record(s, std::move(text));
}

// Unlike record_with_status, this warns every time, even when the text repeats.
void record_with_warning(FingertipDisplayState& s, std::size_t finger, std::string text, const Warn& warn) {
  warn(std::string(FINGER_NAMES[finger]) + " fingertip: " + text);
  record(s, std::move(text));
}

// Only a Running stream can become stale. The checks below set Degraded, so one silent period
// gives one warning. A gap of exactly the limit is not yet stale.
bool stale(const StreamStatus& status, const std::optional<rt::TimePoint>& last, rt::TimePoint now, rt::Duration limit) {
  return status.state == StreamState::Running && last && now - *last > limit;
}

// Takes what is queued without waiting and applies the newest frame only; a closed stream is applied after
// it. A lagged receiver lost the oldest frames only. Returns what the last apply returned.
template <class T, class Apply>
bool drain_newest(rt::broadcast::Receiver<T>& rx, Apply&& apply) {
  std::optional<T> newest;
  for (auto item = rx.try_recv(); item; item = rx.try_recv()) {
    // A lag error matches neither branch, so the loop carries on with the frames still queued.
    if (*item) {
      newest = std::move(**item);
    } else if (item->error().is_closed()) {
      if (newest) apply(std::expected<T, RecvError>(std::move(*newest)));
      return apply(std::expected<T, RecvError>(std::unexpected(item->error())));
    }
  }
  return newest ? apply(std::expected<T, RecvError>(std::move(*newest))) : false;
}

}  // namespace

// Only warns; storing the new status is left to the caller. A message already shown by a Degraded
// or Unavailable status is not repeated, which keeps a fault that recurs in every frame from
// flooding the output.
void set_stream_status(std::string_view name, const StreamStatus& current, std::string_view message, const Warn& warn) {
  const bool shown = (current.state == StreamState::Degraded || current.state == StreamState::Unavailable) && current.message == message;
  if (!shown) warn(std::string(name) + ": " + std::string(message));
}

// Returns true only when the stream has ended. A frame that cannot be applied degrades the status
// but leaves latest, the frame count and last_good as they were.
bool apply_joint_frame(JointDisplayState& s, HandVizModel& model, std::expected<JointStateFrame, RecvError> item, rt::TimePoint now,
                       const Warn& warn) {
  if (!item) {
    const std::string text = "joint_states stream ended: " + recv_text(item.error());
    warn(text);
    s.status = {StreamState::Degraded, text};
    s.active = false;
    return true;
  }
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
  // An incomplete frame still counts as received and refreshes last_good. The count is part of the
  // text, so going from 2 missing joints to 3 warns again.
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

// Returns true only when the stream has ended. A frame is decoded only with metadata whose digest
// equals its own; on a mismatch the metadata is refreshed once for that frame. Failures keep the
// last reading in place.
bool apply_fingertip_frame(FingertipDisplayState& s, std::size_t finger, std::expected<FingertipSensorData, RecvError> item,
                           const FingertipMetadata& metadata, rt::TimePoint now, const Warn& warn) {
  if (!item) {
    const std::string text = "stream ended: " + recv_text(item.error());
    warn(std::string(FINGER_NAMES[finger]) + " fingertip " + text);
    record(s, text);
    s.active = false;
    return true;
  }
  if (!s.decoder) return false;  // no metadata: the frame is dropped
  const FingertipSensorData& frame = *item;
  if (frame.info_digest == s.decoder->digest) {
    auto reading = metadata.decode(*s.decoder, frame);
    if (!reading) {
      record_with_status(s, finger, "invalid payload: " + reading.error().alternate(), warn);
      return false;
    }
    s.latest = std::move(*reading);
    s.status = {StreamState::Running, {}};
    s.last_good = now;
    return false;
  }
  record_with_status(s, finger, "metadata digest changed (" + digest_text(s.decoder->digest) + " -> " + digest_text(frame.info_digest) + ")", warn);
  auto fresh = metadata.refresh(finger);
  if (!fresh) {
    record_with_warning(s, finger, "metadata refresh failed: " + fresh.error().alternate(), warn);
    return false;
  }
  // The refreshed metadata can still describe another layout than this frame, so it is compared
  // before decoding.
  if (fresh->digest != frame.info_digest) {
    record_with_warning(s, finger, "refreshed metadata digest " + digest_text(fresh->digest) + " does not match frame " + digest_text(frame.info_digest), warn);
    return false;
  }
  auto reading = metadata.decode(*fresh, frame);
  if (!reading) {
    record_with_warning(s, finger, "invalid payload after metadata refresh: " + reading.error().alternate(), warn);
    return false;
  }
  // The new decoder is stored only after it has decoded a frame. Until then the old one stays, and
  // the next frame with a differing digest tries the refresh again.
  s.decoder = std::move(*fresh);
  s.latest = std::move(*reading);
  s.status = {StreamState::Running, {}};
  s.last_good = now;
  return false;
}

std::expected<bool, Error> drain_fingertip(FingertipDisplayState& s, std::size_t finger, const FingertipMetadata& metadata, rt::TimePoint now,
                                           const Warn& warn) {
  if (!s.active || !s.rx) return std::unexpected(Error("fingertip drain is guarded by active state"));
  // The result is read from active instead, which the apply function clears when the stream ends.
  drain_newest(*s.rx, [&](auto item) { return apply_fingertip_frame(s, finger, std::move(item), metadata, now, warn); });
  return !s.active;
}

std::string format_no_frame_duration(rt::Duration limit) {
  char buf[64];
  // A limit of 2500 ms gives "no frame received for 2.5 s".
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

// Returns a level, not the number of flags: 0 for none, 1 for some, 2 for all five. Three set
// flags give 1.
int count_present(const std::array<bool, 5>& flags) {
  int n = 0;
  for (bool f : flags) n += f ? 1 : 0;
  return n == 0 ? 0 : n == 5 ? 2 : 1;
}

// One receiver of any kind is enough to start. Only when there is none does the error list a
// reason for every stream.
std::expected<void, Error> check_streams_available(const JointDisplayState& joint, const std::array<FingertipDisplayState, 5>& tips) {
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

}  // namespace zarn::cli::viz
