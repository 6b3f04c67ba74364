// kf_imu/<finger> and kf_imu/palm. A finger's task steps its filter with each sample the decimation lets through
// (or, while a fusion is bound, leaves it to the fusion: imu_pairing.hpp) and times the step; the palm's task feeds
// its samples to all five filters. Both forward every message they keep
// as it came, and take each filter's lock alone, one at a time.

// GCC 12 pairs the coroutine frame's sized delete with Asio's aligned allocation it cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "devices/zarn_glove/handlers/kf_imu.hpp"

#include <chrono>
#include <optional>

#include "devices/zarn_glove/handlers/factories.hpp"
#include "devices/zarn_glove/handlers/kf_shared.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/emf_imu.hpp"
#include "zarn/runtime/log.hpp"
#include "zarn/runtime/runtime.hpp"

namespace zarn::sdk::glove {
namespace {

namespace log = rt::log;
using core::schemas::ImuData;
using Clock = std::chrono::steady_clock;

std::array<double, 3> xyz(const core::schemas::Vector3F64& v) { return {v.x, v.y, v.z}; }

// The filters' step.
constexpr std::uint64_t kKfStepUs = 2'000;
// A finger's unscented update, the dearest part of its step, comes at least this often in device time while its
// handler works through a backlog (and for the backlog's newest sample); a host that keeps up makes it every step.
constexpr std::uint64_t kBacklogMeasureUs = 10'000;

ImuSample sample_of(const ImuData& s, bool palm) {
  return {.us = s.header.timestamp_us, .palm = palm, .accel = xyz(s.linear_acceleration), .gyro = xyz(s.angular_velocity)};
}

// The samples of a stream's steps: a step owed for samples that never arrived (KfDecimation::count_at) takes the
// values between the last sample that did and this one, in proportion to its time.
struct GapFill {
  std::optional<ImuSample> last;

  ImuSample at(const ImuSample& s, std::uint64_t earlier_us) const {
    if (earlier_us == 0 || s.us <= earlier_us) return s;
    ImuSample out = s;
    out.us = s.us - earlier_us;
    if (last && last->us < out.us && s.us > last->us) {
      const double f = static_cast<double>(out.us - last->us) / static_cast<double>(s.us - last->us);
      for (std::size_t i = 0; i < 3; ++i) {
        out.accel[i] = last->accel[i] + f * (s.accel[i] - last->accel[i]);
        out.gyro[i] = last->gyro[i] + f * (s.gyro[i] - last->gyro[i]);
      }
    }
    return out;
  }
};
constexpr std::uint64_t kHealthWindow = 2500;

struct FingerTask {
  std::string finger;
  SdkParamStorePtr store;
  bool is_right = false;
  SharedFingerKfPtr filter;
  KfDecimation decimation;
  GapFill gaps;
  std::uint64_t measured_us = 0;  // the device time of the newest step that made its unscented update
  double average_us = 0;
  std::uint64_t total = 0;
  std::uint64_t window = 0;
  Clock::time_point window_start = Clock::now();

  // A step of `s`, the newest sample the handler has when `newest`.
  void step(ImuSample s, bool newest) {
    s.measure = newest || s.us >= measured_us + kBacklogMeasureUs || s.us < measured_us;
    if (s.measure) measured_us = s.us;
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(filter->mu);
      filter->imu.take(filter->kf, s);
    }
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double, std::micro>(now - t0).count();
    average_us += 0.02 * (elapsed - average_us);
    ++total;
    if (++window < kHealthWindow) return;
    const double seconds = std::chrono::duration<double>(now - window_start).count();
    const double rate = seconds > 0 ? static_cast<double>(window) / seconds : 0.0;
    log::debug(kKfImuTarget, "kf step health [{}]: ema={}us/step (budget 2000), rate={}Hz (target 500), total {}",
               finger, average_us, rate, total);
    window = 0;
    window_start = now;
  }
};

// The loop both tasks share: `take` looks at one message, told whether more are queued behind it, and says whether it
// is forwarded.
template <class Take>
asio::awaitable<void> forward_loop(rt::broadcast::Receiver<HubMessage> upstream, rt::broadcast::Sender<HubMessage> out,
                                   std::string lagged_text, Take take) {
  for (;;) {
    auto r = co_await upstream.recv();
    if (!r) {
      if (r.error().is_lagged()) {
        log::warn(kKfImuTarget, fmt::runtime(lagged_text), r.error().lagged);
        continue;
      }
      co_return;  // upstream closed
    }
    HubMessage message = std::move(*r);
    if (!message || !take(*message, upstream.len() > 0)) continue;
    if (!out.send(std::move(message))) co_return;  // nobody reads the output any more
  }
}

asio::awaitable<void> finger_task(FingerTask st, rt::broadcast::Receiver<HubMessage> upstream,
                                  rt::broadcast::Sender<HubMessage> out) {
  st.filter = kf_state_for(*st.store, st.is_right, st.finger);
  st.window_start = Clock::now();
  std::string lagged = "kf_imu[" + st.finger + "] handler: lagged {} messages";
  co_await forward_loop(std::move(upstream), std::move(out), std::move(lagged),
                        [&st](const std::vector<std::uint8_t>& bytes, bool more) {
                          auto s = core::deserialize_postcard<ImuData>(bytes);
                          if (!s) {
                            log::warn(kKfImuTarget, "kf_imu handler: failed to deserialize ImuData: {}",
                                      core::to_string(s.error()));
                            return false;
                          }
                          const ImuSample sample = sample_of(*s, false);
                          for (std::uint32_t i = st.decimation.count_at(sample.us); i > 0; --i) {
                            st.step(st.gaps.at(sample, (i - 1) * kKfStepUs), i == 1 && !more);
                          }
                          st.gaps.last = sample;
                          return true;
                        });
}

asio::awaitable<void> palm_task(SdkParamStorePtr store, bool is_right, rt::broadcast::Receiver<HubMessage> upstream,
                                rt::broadcast::Sender<HubMessage> out) {
  std::array<SharedFingerKfPtr, 5> filters;
  for (std::size_t f = 0; f < filters.size(); ++f) filters[f] = kf_state_for(*store, is_right, kKfFingers[f]);
  KfDecimation decimation;
  GapFill gaps;
  co_await forward_loop(std::move(upstream), std::move(out), "kf_imu palm handler: lagged {} messages",
                        [&](const std::vector<std::uint8_t>& bytes, bool) {
                          auto s = core::deserialize_postcard<ImuData>(bytes);
                          if (!s) {
                            if (!decimation.count()) return true;
                            log::warn(kKfImuTarget, "kf_imu palm handler: failed to deserialize ImuData: {}",
                                      core::to_string(s.error()));
                            return true;
                          }
                          const ImuSample sample = sample_of(*s, true);
                          for (std::uint32_t i = decimation.count_at(sample.us); i > 0; --i) {
                            const ImuSample step = gaps.at(sample, (i - 1) * kKfStepUs);
                            for (const auto& f : filters) {
                              std::lock_guard lock(f->mu);
                              f->imu.take(f->kf, step);
                            }
                          }
                          gaps.last = sample;
                          return true;
                        });
}

}  // namespace

VirtualHandlerFactory kf_imu_finger_factory(std::string_view finger) {
  return [finger = std::string(finger)](rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store,
                                        VirtualInputs inputs, rt::RuntimeHandle runtime)
             -> std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> {
    const bool is_right = resolve_hand_side(hand_side_input(inputs)).is_right;
    inputs.clear();
    FingerTask st;
    st.finger = finger;
    st.store = std::move(store);
    st.is_right = is_right;
    auto [tx, rx] = rt::broadcast::channel<HubMessage>(kFrameStreamCapacity);
    rt::spawn(runtime, finger_task(std::move(st), std::move(upstream), std::move(tx)));
    return std::move(rx);
  };
}

std::expected<rt::broadcast::Receiver<HubMessage>, SdkError> kf_imu_palm_factory(
    rt::broadcast::Receiver<HubMessage> upstream, SdkParamStorePtr store, VirtualInputs inputs,
    rt::RuntimeHandle runtime) {
  const bool is_right = resolve_hand_side(hand_side_input(inputs)).is_right;
  inputs.clear();
  auto [tx, rx] = rt::broadcast::channel<HubMessage>(kFrameStreamCapacity);
  rt::spawn(runtime, palm_task(std::move(store), is_right, std::move(upstream), std::move(tx)));
  return std::move(rx);
}

}  // namespace zarn::sdk::glove
