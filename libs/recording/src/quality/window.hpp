#pragma once
// How one channel delivers: its arrivals of the last 5 s, the gaps against its nominal rate, rate and jitter.

#include <cstdint>
#include <deque>
#include <optional>

namespace zarn::recording {

inline constexpr std::uint64_t kNsPerMs = 1'000'000;
inline constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// a - b, never below 0.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct QualityWindow {
  std::optional<std::uint64_t> grace_deadline;  // first arrival + 1 s: no gaps before it
  std::deque<std::uint64_t> arrivals;           // log times, oldest first
  std::uint64_t expected_interval_us = 0;       // 0 without a nominal rate
  std::uint64_t window_ns = 5 * kNsPerSecond;
  std::uint64_t gaps = 0;
  std::uint64_t frames = 0;

  double drop_rate() const { return frames == 0 ? 0.0 : static_cast<double>(gaps) / static_cast<double>(frames); }
};

QualityWindow new_quality_window(std::uint32_t expected_rate_hz);
// Notes one arrival; whether it counted a gap.
bool quality_record_arrival(QualityWindow& w, std::uint64_t t);
double quality_rate_hz(const QualityWindow& w);
// Population standard deviation of the intervals between arrivals, in microseconds.
double quality_jitter(const QualityWindow& w);

}  // namespace zarn::recording
