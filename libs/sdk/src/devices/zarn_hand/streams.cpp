// The ZH1 composite's three streams: subscribe, and the worker threads that poll the driver for them.
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "devices/zarn_hand/composite.hpp"
#include "devices/zarn_hand/stream_state.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"
#include "zarn/sdk/support/zh1_composite.hpp"

namespace zarn::sdk::zh1 {
namespace {

namespace log = rt::log;
using namespace std::chrono_literals;
using client::ClientError;
using Clock = std::chrono::steady_clock;
using Tx = HandComposite::StreamState::Tx;

// How long the pressure and joint-state workers go without receivers before they stop; a
// subscriber back within 500 ms finds the stream still running.
constexpr auto kIdleStop = 500ms;
constexpr auto kStatePeriod = 1ms;
constexpr auto kStatusPeriod = 50ms;
constexpr auto kDrainPeriod = 2ms;

std::uint64_t wall_us() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}
std::uint64_t wall_ms() { return wall_us() / 1000; }

template <class T>
client::RawStreamMessage message(const T& v) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  core::serialize_postcard(v, *bytes);  // into a growable buffer: cannot fail
  return bytes;
}

// What the tactile-status stream reports; the same rule at subscription and in the worker.
struct StatusInputs {
  bool glove = false;
  std::shared_ptr<std::atomic<bool>> closed;
  // Wall-clock milliseconds of the latest pressure frame, 0 before the first. The pressure worker
  // stores it, so the reported age grows while that stream is stopped.
  std::shared_ptr<std::atomic<std::uint64_t>> last_ms;

  // The first value tells whether the glove is present, the second the age of its last frame in
  // milliseconds. With last at 10000 and the clock at 10250 the result is {1, 250}; if the clock
  // was set back to 9000 the age is 0, as the unsigned difference would wrap.
  core::schemas::TactileGloveStatus now() const {
    if (!glove || closed->load()) return {0, 0};
    const std::uint64_t last = last_ms->load();
    if (last == 0) return {1, 0};
    const std::uint64_t t = wall_ms();
    return {1, static_cast<std::uint32_t>(t > last ? t - last : 0)};
  }
};

// A named OS thread; false (and the error logged by the caller) when it cannot be started.
template <class F>
std::optional<std::string> spawn_named(std::string_view name, F body) {
  // Success gives nullopt and failure gives the error text, so a caller's if on the result is the
  // failure branch. The thread is detached, so the body must own, or share ownership of, what it
  // uses.
  try {
    std::thread([name = std::string(name), body = std::move(body)]() mutable {
      rt::set_current_thread_name(name);
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

// Holds the shared flags and not the composite, so it does not keep the composite alive.
void tactile_status_worker(Tx tx, StatusInputs inputs, std::shared_ptr<std::atomic<bool>> hand_closed) {
  while (!hand_closed->load()) {
    if (tx.receiver_count() > 0) (void)tx.send(message(inputs.now()));
    std::this_thread::sleep_for(kStatusPeriod);
  }
}

}  // namespace

std::shared_ptr<HandComposite::StreamState> HandComposite::stream_state() {
  std::lock_guard lock(stream_mu_);
  if (!streams_) streams_ = std::make_shared<StreamState>();
  return streams_;
}

std::expected<client::RawSubscription, ClientError> HandComposite::subscribe(std::string_view path) {
  if (hand_closed_->load()) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
  auto st = stream_state();
  const auto cls = classify_zh1_resource_path(path);
  using K = Zh1ResourceClass::Kind;
  if (cls.kind == K::TactileStatus) return subscribe_tactile_status(*st);
  if (cls.kind == K::Tactile && cls.text == "pressure_frame") return subscribe_pressure(*st);
  if (cls.kind == K::JointStates) return subscribe_joint_states(*st);
  return std::unexpected(ClientError::unsupported(fmt::format("SUB not supported for {}", path)));
}

std::expected<client::RawSubscription, ClientError> HandComposite::subscribe_tactile_status(StreamState& st) {
  auto rx = st.tactile_status.subscribe();
  const StatusInputs inputs{glove_ != nullptr, tactile_closed_, last_tactile_ms_};
  (void)st.tactile_status.send(message(inputs.now()));  // every receiver, the new one too, sees the status at once
  if (!st.tactile_status_running.exchange(true)) {
    if (auto failed = spawn_named("zarn_hand_tactile_status", [tx = st.tactile_status, inputs, closed = hand_closed_] {
          tactile_status_worker(tx, inputs, closed);
        })) {
      log::error(kHandlerTarget, "failed to spawn zarn_hand_tactile_status: {}", *failed);
      st.tactile_status_running = false;
    }
  }
  return client::RawSubscription{kTactileStatusStream, std::move(rx)};
}

std::expected<client::RawSubscription, ClientError> HandComposite::subscribe_pressure(StreamState& st) {
  if (!glove_present()) return std::unexpected(protocol_error("tactile_not_present"));
  // Held while the stream starts: a worker stopping for want of receivers stops the glove's stream under it too.
  std::lock_guard lock(st.mu);
  // Taken under the lock and before the flag is read, so an idle worker either sees this receiver
  // and stays, or has already cleared the flag and a new worker is started below.
  auto rx = st.tactile_pressure.subscribe();
  if (tactile_drain_running_.exchange(true)) return client::RawSubscription{kTactilePressureStream, std::move(rx)};
  // Clearing the flag matters: left set, later subscribers would be handed a receiver that no
  // worker feeds.
  const auto refuse = [&](std::string_view why) {
    tactile_drain_running_ = false;
    return std::unexpected(protocol_error(
        fmt::format("tactile stream start: {}", hand::HandDriverError::invalid_argument(std::string(why)).to_string())));
  };
  auto me = self();
  if (!me) return refuse("zarn_hand composite arc missing");
  std::shared_ptr<hand::PressureFrameSource> source;
  {
    std::lock_guard glove(glove_mu_);
    auto started = glove_->start_pressure_stream();
    if (!started) return refuse("tactile not attached");
    source = std::move(*started);
  }
  // The worker shares ownership of the composite, the frame source and the stream state, because
  // its thread outlives this call and locks st->mu when it stops.
  auto body = [me, source, tx = st.tactile_pressure, st = stream_state()] {
    std::optional<Clock::time_point> idle;
    bool stopped = false;
    while (!me->hand_closed_->load() && !stopped) {
      if (tx.receiver_count() > 0) {
        while (auto f = source->try_next()) {
          // Stored even when the receivers have just left: the frame still shows that the glove is
          // sending, and the status stream reports its age.
          me->last_tactile_ms_->store(wall_ms());
          if (tx.receiver_count() == 0) continue;
          (void)tx.send(message(core::schemas::TactileGloveFrame{f->handedness, f->sequence, f->timestamp_ms,
                                                                 std::move(f->pressure)}));
        }
        idle.reset();
      } else {
        if (!idle) idle = Clock::now();
        if (Clock::now() - *idle >= kIdleStop) {
          std::lock_guard lock(st->mu);
          // The count above was read without the lock and may be stale. Tested again here, a
          // subscriber that came in between keeps the worker, and the idle time starts over.
          if (tx.receiver_count() == 0) {
            me->stop_pressure_stream_locked();
            me->tactile_drain_running_ = false;
            stopped = true;
          } else {
            idle.reset();
          }
        }
      }
      if (!stopped) std::this_thread::sleep_for(kDrainPeriod);
    }
    // This is the closed-hand exit. After an idle stop the stream may already belong to a newer
    // worker, so the cleanup must not run twice.
    if (!stopped) {
      std::lock_guard lock(st->mu);
      me->stop_pressure_stream_locked();
      me->tactile_drain_running_ = false;
    }
  };
  if (auto failed = spawn_named("zarn_hand_tactile_drain", std::move(body))) {
    log::error(kHandlerTarget, "failed to spawn zarn_hand_tactile_drain: {}", *failed);
    stop_pressure_stream_locked();
    tactile_drain_running_ = false;
  }
  return client::RawSubscription{kTactilePressureStream, std::move(rx)};
}

void HandComposite::stop_pressure_stream_locked() {
  if (!glove_) return;
  // The lock order is stream state, then glove; std::mutex is not recursive, so a caller must have
  // let go of glove_mu_ first.
  std::lock_guard glove(glove_mu_);
  (void)glove_->stop_pressure_stream();
}

std::expected<client::RawSubscription, ClientError> HandComposite::subscribe_joint_states(StreamState& st) {
  std::lock_guard lock(st.mu);
  auto rx = st.joint_states.subscribe();
  if (state_stream_running_.exchange(true)) return client::RawSubscription{kJointStatesStream, std::move(rx)};
  auto me = self();
  if (!me) {
    state_stream_running_ = false;
    return std::unexpected(protocol_error("zarn_hand composite arc missing"));
  }
  // Not strict: a controller already active at another rate is shared, and the worker still polls
  // it every millisecond.
  auto controller = acquire_realtime(kJointStatesRateHz, false);
  if (!controller) {
    state_stream_running_ = false;
    return std::unexpected(to_client_error(controller.error()));
  }
  auto body = [me, controller = *controller, tx = st.joint_states, st = stream_state()]() mutable {
    me->state_stream_worker(std::move(controller), std::move(tx), *st);
  };
  if (auto failed = spawn_named("zarn_hand_state_stream", std::move(body))) {
    log::error(kHandlerTarget, "failed to spawn zarn_hand_state_stream: {}", *failed);
    state_stream_running_ = false;
    // Gives back the use counted by acquire_realtime(); otherwise the controller would stay
    // attached with no user.
    release_realtime(std::move(*controller));
    return std::unexpected(protocol_error(fmt::format("failed to spawn zarn_hand_state_stream: {}", *failed)));
  }
  return client::RawSubscription{kJointStatesStream, std::move(rx)};
}

void HandComposite::state_stream_worker(std::shared_ptr<hand::RealtimeController> controller, StreamState::Tx tx,
                                        StreamState& st) {
  auto deadline = Clock::now();
  std::optional<Clock::time_point> idle;
  std::uint32_t seq = 0;
  bool flag_cleared = false;
  while (!hand_closed_->load()) {
    if (tx.receiver_count() == 0) {
      if (!idle) idle = Clock::now();
      if (Clock::now() - *idle >= kIdleStop) {
        std::lock_guard lock(st.mu);
        if (tx.receiver_count() == 0) {
          // Cleared under the lock, so the next subscriber starts a new worker. If that one
          // acquires the controller before this one releases it, the user count goes 1, 2, 1 and
          // the controller stays attached.
          state_stream_running_ = false;
          flag_cleared = true;
          break;
        }
      }
      std::this_thread::sleep_for(kStatePeriod);
      continue;
    }
    // After an idle spell the old deadline lies in the past; restarting it gives the first frame a
    // full period.
    if (idle) deadline = Clock::now();
    auto positions = controller->latest_positions();
    // A failed or wrong-sized read sends nothing and leaves seq alone, so it causes no gap in the
    // sequence numbers.
    if (!positions || positions->size() != hand::kHandJointCount) {
      if (!positions) log::warn(kHandlerTarget, "zarn_hand joint/states realtime read failed: {}", positions.error().to_string());
      std::this_thread::sleep_for(kStatePeriod);
      idle.reset();
      continue;
    }
    core::schemas::HandJointStates frame;
    frame.header.seq = seq;
    frame.header.timestamp_us = wall_us();
    frame.position = std::move(*positions);
    (void)tx.send(message(frame));
    // Sleeping until a deadline absorbs the work time: after 0.3 ms of work the sleep is about 0.7
    // ms, so the period does not drift.
    deadline += kStatePeriod;
    const auto now = Clock::now();
    if (now < deadline) {
      std::this_thread::sleep_until(deadline);
    } else {
      deadline = now;  // late frames are not made up for
    }
    ++seq;
    idle.reset();
  }
  // The reference must be given back first, or it would itself keep the test below from
  // succeeding. The worker then finishes the close that disconnect() had to leave open.
  release_realtime(std::move(controller));
  if (hand_closed_->load() && realtime_gone_for_disconnect()) close_hand_connection();
  // After an idle stop the flag may already be set for a newer worker, so it must not be cleared
  // again.
  if (!flag_cleared) state_stream_running_ = false;
}

}  // namespace zarn::sdk::zh1
