#include <algorithm>
#include <cmath>

#include "zarn/doctor/diagnosis/device/zarn_glove/tactile.hpp"

namespace zarn::doctor {
namespace {

constexpr std::size_t kPixels = kTactileFrameValues;
// A frame in which at most this share of the readings are high shows the film at rest: the wearer's hand let go.
constexpr float kRestHighShare = 0.05F;

struct Rect {
  std::uint32_t row0, row1, col0, col1;  // both bounds included
  bool holds(std::uint32_t r, std::uint32_t c) const { return r >= row0 && r <= row1 && c >= col0 && c <= col1; }
};

// In zone order.
constexpr Rect kZoneRects[] = {{9, 16, 26, 30}, {1, 9, 21, 25}, {0, 9, 13, 18},
                               {1, 9, 5, 10},   {5, 10, 0, 4},  {10, 23, 5, 25}};
// Inside the palm, where no dead pixel is counted.
constexpr Rect kExcluded[] = {{16, 19, 5, 8}, {19, 22, 18, 25}};

// A negative or not-a-number value is no reading; +0, -0 and +infinity are readings.
bool is_reading(float x) { return !(x < 0.0F) && !std::isnan(x); }

// The upper median of the neighbours' readings in one frame (up to eight, sorted by insertion); none without any.
std::optional<float> neighbour_median(const float* grid, std::size_t row, std::size_t col) {
  float v[8];
  std::size_t k = 0;
  for (std::size_t r = row == 0 ? 0 : row - 1; r <= std::min(row + 1, kTactileRows - 1); ++r) {
    for (std::size_t c = col == 0 ? 0 : col - 1; c <= std::min(col + 1, kTactileCols - 1); ++c) {
      if (r == row && c == col) continue;
      const float x = grid[r * kTactileCols + c];
      if (!is_reading(x)) continue;
      std::size_t i = k++;
      for (; i > 0 && v[i - 1] > x; --i) v[i] = v[i - 1];
      v[i] = x;
    }
  }
  if (k == 0) return std::nullopt;
  return v[k / 2];
}

struct PixelStats {
  std::uint32_t reporting = 0;
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  std::uint32_t rest_reporting = 0;  // frames at rest in which the pixel has a reading
  std::uint32_t outlier = 0;         // counted over the frames at rest only
  // The running mean and sum of squared deviations over the frames, while every frame has a reading.
  float mean = 0.0F;
  float m2 = 0.0F;
};

bool persistent(std::uint32_t hits, std::uint32_t reporting, float min_ratio) {
  return reporting > 0 && static_cast<float>(hits) / static_cast<float>(reporting) >= min_ratio;
}

PixelCoord coord(std::size_t p) {
  return {static_cast<std::uint32_t>(p / kTactileCols), static_cast<std::uint32_t>(p % kTactileCols)};
}

}  // namespace

std::string_view to_string(GloveZone zone) {
  constexpr std::string_view names[] = {"thumb", "index", "middle", "ring", "pinky", "palm"};
  return names[static_cast<std::size_t>(zone)];
}

std::string_view display_name(GloveZone zone) {
  constexpr std::string_view names[] = {"Thumb", "Index", "Middle", "Ring", "Pinky", "Palm"};
  return names[static_cast<std::size_t>(zone)];
}

TactileDetection tactile_detect(const std::vector<std::vector<float>>& frames, const TactileConfig& config) {
  TactileHealth h{.used_threshold_high = config.high_threshold,
                  .used_threshold_low = config.low_threshold,
                  .used_threshold_outlier = config.outlier_threshold,
                  .used_min_ratio_persist = config.persist_min_ratio,
                  .sampled_frames = frames.size()};
  std::vector<const float*> grids;
  for (const auto& f : frames) {
    if (f.size() == kPixels) grids.push_back(f.data());
  }
  h.analyzed_frames = grids.size();
  h.invalid_frames = frames.size() - grids.size();

  // A pressed film reads high too, and the edge of a press stands out from its neighbours: a pixel is judged
  // jammed only in the frames where the rest of the film has let go, so that one glove gives one verdict whatever
  // its wearer's hand does during the sample.
  const auto at_rest = [&](const float* grid) {
    std::uint32_t readings = 0, high = 0;
    for (std::size_t p = 0; p < kPixels; ++p) {
      if (!is_reading(grid[p])) continue;
      ++readings;
      if (grid[p] >= config.high_threshold) ++high;
    }
    return static_cast<float>(high) <= kRestHighShare * static_cast<float>(readings);
  };

  std::vector<PixelStats> stats(kPixels);
  for (const float* grid : grids) {
    const bool rest = at_rest(grid);
    h.rest_frames += rest ? 1 : 0;
    for (std::size_t p = 0; p < kPixels; ++p) {
      const float x = grid[p];
      PixelStats& s = stats[p];
      if (!is_reading(x)) continue;
      ++s.reporting;
      if (x >= config.high_threshold) ++s.high;
      if (x <= config.low_threshold) ++s.low;
      if (rest) {
        ++s.rest_reporting;
        const auto m = neighbour_median(grid, p / kTactileCols, p % kTactileCols);
        if (m && x - *m >= config.outlier_threshold) ++s.outlier;
      }
      // Welford's running mean; meaningful only when every frame had a reading (checked below).
      const float delta = x - s.mean;
      s.mean += delta / static_cast<float>(s.reporting);
      s.m2 += delta * (x - s.mean);
    }
  }

  const auto n_frames = static_cast<std::uint32_t>(grids.size());
  std::vector<bool> high(kPixels), low(kPixels), outlier(kPixels), stuck(kPixels);
  for (std::size_t p = 0; p < kPixels; ++p) {
    const PixelStats& s = stats[p];
    high[p] = persistent(s.high, s.reporting, config.persist_min_ratio);
    low[p] = persistent(s.low, s.reporting, config.persist_min_ratio);
    outlier[p] = persistent(s.outlier, s.rest_reporting, config.persist_min_ratio);
    if (n_frames > 0 && s.reporting == n_frames) {
      stuck[p] = std::sqrt(s.m2 / static_cast<float>(n_frames)) < config.stuck_eps_std;
    }
  }

  const auto flagged = [](const std::vector<bool>& set) {
    std::vector<PixelCoord> out;
    for (std::size_t p = 0; p < kPixels; ++p) {
      if (set[p]) out.push_back(coord(p));
    }
    return out;
  };
  h.detectors = {
      {"high", "constant-high stuck pixel (sensor film jammed)", config.high_threshold, config.persist_min_ratio,
       flagged(high)},
      {"low", "dead pixel (no output)", config.low_threshold, config.persist_min_ratio, flagged(low)},
      {"outlier", "neighborhood outlier", config.outlier_threshold, config.persist_min_ratio, flagged(outlier)},
      {"stuck", "frozen output (near-zero temporal std)", config.stuck_eps_std, std::nullopt, flagged(stuck)},
  };

  TactileDetection out;
  for (std::size_t z = 0; z < std::size(kGloveZones); ++z) {
    const Rect& rect = kZoneRects[z];
    ZoneDetail zone;
    for (std::uint32_t r = rect.row0; r <= rect.row1; ++r) {
      for (std::uint32_t c = rect.col0; c <= rect.col1; ++c) {
        const std::size_t p = r * kTactileCols + c;
        const bool excluded = std::any_of(std::begin(kExcluded), std::end(kExcluded),
                                          [&](const Rect& e) { return e.holds(r, c); });
        if (high[p] && outlier[p] && !excluded) zone.dead_pixels.push_back({r, c});
      }
    }
    h.per_zone_stats.push_back({kGloveZones[z], zone.dead_pixels.size()});
    h.dead_pixel_coords.insert(h.dead_pixel_coords.end(), zone.dead_pixels.begin(), zone.dead_pixels.end());
    out.zones.push_back(std::move(zone));
  }
  std::sort(h.dead_pixel_coords.begin(), h.dead_pixel_coords.end());
  h.dead_pixel_coords.erase(std::unique(h.dead_pixel_coords.begin(), h.dead_pixel_coords.end()),
                            h.dead_pixel_coords.end());
  h.dead_pixels = h.dead_pixel_coords.size();

  // A line is bad when more than the threshold of its reporting pixels are low and frozen.
  const auto bad_line = [&](std::size_t first, std::size_t step, std::size_t count) {
    std::uint32_t reporting = 0, line = 0;
    for (std::size_t i = 0, p = first; i < count; ++i, p += step) {
      if (stats[p].reporting > 0) ++reporting;
      if (low[p] && stuck[p]) ++line;
    }
    return reporting > 0 && static_cast<float>(line) / static_cast<float>(reporting) > config.bad_line_threshold;
  };
  for (std::uint32_t r = 0; r < kTactileRows; ++r) {
    if (bad_line(r * kTactileCols, 1, kTactileCols)) h.dead_rows.push_back(r);
  }
  for (std::uint32_t c = 0; c < kTactileCols; ++c) {
    if (bad_line(c, kTactileCols, kTactileRows)) h.dead_cols.push_back(c);
  }

  h.p50.assign(kTactileRows, std::vector<std::optional<float>>(kTactileCols));
  std::vector<float> readings;
  readings.reserve(grids.size());
  for (std::size_t p = 0; p < kPixels; ++p) {
    readings.clear();
    for (const float* grid : grids) {
      if (is_reading(grid[p])) readings.push_back(grid[p]);
    }
    if (readings.empty()) continue;
    const auto mid = readings.begin() + static_cast<std::ptrdiff_t>(readings.size() / 2);
    std::nth_element(readings.begin(), mid, readings.end());
    if (std::isfinite(*mid)) h.p50[p / kTactileCols][p % kTactileCols] = *mid;
  }
  out.health = std::move(h);
  return out;
}

}  // namespace zarn::doctor
