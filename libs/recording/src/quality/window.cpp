#include "window.hpp"

#include <cmath>

namespace zarn::recording {

QualityWindow new_quality_window(std::uint32_t expected_rate_hz) {
  QualityWindow w;
  w.expected_interval_us = expected_rate_hz > 0 ? 1'000'000 / expected_rate_hz : 0;
  return w;
}

bool quality_record_arrival(QualityWindow& w, std::uint64_t t) {
  if (!w.grace_deadline) w.grace_deadline = t + kNsPerSecond;
  ++w.frames;
  while (!w.arrivals.empty() && saturating_sub(t, w.arrivals.front()) > w.window_ns) w.arrivals.pop_front();
  bool gap = false;
  if (!w.arrivals.empty() && w.expected_interval_us > 0 && t > *w.grace_deadline) {
    const std::uint64_t since_last_us = saturating_sub(t, w.arrivals.back()) / 1000;
    gap = since_last_us > w.expected_interval_us * 3 / 2;
  }
  if (gap) ++w.gaps;
  w.arrivals.push_back(t);
  return gap;
}

double quality_rate_hz(const QualityWindow& w) {
  if (w.arrivals.size() < 2 || !w.grace_deadline || w.arrivals.back() < *w.grace_deadline) return 0.0;
  const double span_s = static_cast<double>(saturating_sub(w.arrivals.back(), w.arrivals.front())) / 1e9;
  return span_s > 0 ? static_cast<double>(w.arrivals.size() - 1) / span_s : 0.0;
}

double quality_jitter(const QualityWindow& w) {
  if (w.arrivals.size() < 2) return 0.0;
  const auto n = static_cast<double>(w.arrivals.size() - 1);
  double sum = 0;
  for (std::size_t i = 1; i < w.arrivals.size(); ++i) {
    sum += static_cast<double>(saturating_sub(w.arrivals[i], w.arrivals[i - 1])) / 1000.0;
  }
  const double mean = sum / n;
  double squares = 0;
  for (std::size_t i = 1; i < w.arrivals.size(); ++i) {
    const double d = static_cast<double>(saturating_sub(w.arrivals[i], w.arrivals[i - 1])) / 1000.0 - mean;
    squares += d * d;
  }
  return std::sqrt(squares / n);
}

}  // namespace zarn::recording
