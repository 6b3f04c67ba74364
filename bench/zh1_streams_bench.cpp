// The ZH1 composite's two timed streams over the test driver stand-in, each against a plain loop on a thread of
// this program's own that sleeps to the same schedule beside it, in the same window:
//
//   (a) joint/states at 1 kHz: frames sent in 2 s (by the frames' sequence numbers and send times) against the
//       ticks of a 1 ms sleep_until loop that, like the worker, drops a tick it wakes a period late for;
//   (b) tactile/status every 50 ms: the mean gap over 20 frames against a 50 ms sleep_for loop's.
//
//   bench/zh1_streams_bench [runs]
//
// Exits 1 when the joint-states worker sends more than 40 frames in 2 s fewer than its anchor ticks, or more than
// 2040; or when the status gap's mean is more than 10 ms off its anchor's.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "devices/zarn_hand/composite.hpp"
#include "devices/zh1_driver_stand_in.hpp"
#include "zarn/core/postcard.hpp"
#include "zarn/core/schemas/joint_state_command.hpp"

using namespace zarn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Rx = rt::broadcast::Receiver<client::RawStreamMessage>;

namespace {

template <class T>
std::optional<T> next(Rx& rx, Clock::time_point until) {
  while (Clock::now() < until) {
    auto m = rx.try_recv();
    if (!m) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    if (!*m) continue;  // lagged
    if (auto v = core::deserialize_postcard<T>(***m)) return std::move(*v);
  }
  return std::nullopt;
}

// Ticks of a loop that sleeps to a schedule of `period` for `window`, dropping a tick it is a period late for.
int anchor_ticks(std::chrono::microseconds period, std::chrono::milliseconds window) {
  const auto start = Clock::now();
  auto deadline = start;
  int ticks = 0;
  while (Clock::now() - start < window) {
    ++ticks;
    deadline += period;
    const auto now = Clock::now();
    if (now < deadline) {
      std::this_thread::sleep_until(deadline);
    } else {
      deadline = now;
    }
  }
  return ticks;
}

// Mean gap of a loop that sends and then sleeps `period`, over `n` gaps.
double anchor_gap_ms(std::chrono::milliseconds period, int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) std::this_thread::sleep_for(period);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

// A composite over a fresh stand-in hand, subscribed to `path`; none (said why) when the subscription fails.
struct Subscribed {
  std::shared_ptr<sdk::zh1::HandComposite> c;
  Rx rx;
};
std::optional<Subscribed> subscribe(std::string_view path) {
  auto c = sdk::zh1::new_hand_composite(std::make_shared<sdk::zh1::test::StandInHand>(), std::nullopt, "ZH1K0001");
  c->set_arc_self(c);
  auto sub = c->subscribe(path);
  if (!sub) {
    std::printf("%.*s: %s\n", static_cast<int>(path.size()), path.data(), sub.error().to_string().c_str());
    (void)c->disconnect();
    return std::nullopt;
  }
  return Subscribed{std::move(c), std::move(sub->receiver)};
}

bool joint_states() {
  auto s = subscribe("joint/states");
  if (!s) return false;
  using core::schemas::HandJointStates;
  const auto first = next<HandJointStates>(s->rx, Clock::now() + 5s);
  int anchor = 0;
  std::thread beside([&] { anchor = anchor_ticks(1ms, 2000ms); });
  std::optional<HandJointStates> last;
  const auto until = Clock::now() + 2000ms;
  while (auto f = next<HandJointStates>(s->rx, until)) last = std::move(f);
  beside.join();
  (void)s->c->disconnect();
  if (!first || !last) {
    std::printf("joint/states: no frames\n");
    return false;
  }
  const auto& a = first->header;
  const auto& b = last->header;
  const double per_2s = (b.seq - a.seq) * 2e6 / static_cast<double>(b.timestamp_us - a.timestamp_us);
  std::printf("joint/states: %.0f frames in 2 s, anchor %d ticks (ratio %.3f)\n", per_2s, anchor, per_2s / anchor);
  return per_2s <= 2040.0 && per_2s >= anchor - 40.0;
}

bool tactile_status() {
  auto s = subscribe("tactile/status");
  if (!s) return false;
  using core::schemas::TactileGloveStatus;
  constexpr int kGaps = 20;
  // The frame sent at subscription and the worker's first come together; the gaps are measured from the second.
  for (int i = 0; i < 2; ++i) (void)next<TactileGloveStatus>(s->rx, Clock::now() + 5s);
  double anchor = 0;
  std::thread beside([&] { anchor = anchor_gap_ms(50ms, kGaps); });
  const auto start = Clock::now();
  int got = 0;
  for (; got < kGaps && next<TactileGloveStatus>(s->rx, start + 10s); ++got) {
  }
  const double gap = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / std::max(got, 1);
  beside.join();
  (void)s->c->disconnect();
  std::printf("tactile/status: mean gap %.1f ms over %d frames, anchor %.1f ms (ratio %.3f)\n", gap, got, anchor,
              gap / anchor);
  return got == kGaps && std::abs(gap - anchor) <= 10.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    ok = joint_states() && ok;
    ok = tactile_status() && ok;
  }
  return ok ? 0 : 1;
}
