/*
 * Turns the result of tactile_detect into a check tree for the glove's pressure film. Each zone
 * becomes a finding, followed by bad rows, bad columns, a film that never came to rest, and
 * invalid frames where these occur. The findings are grouped, then the group gets its summary, its
 * advice and the full health record as detail. All measuring is done in tactile_detect; the code
 * here chooses statuses and wording.
 */
#include <fmt/format.h>

#include "diagnosis/record_json.hpp"
#include "zarn/doctor/diagnosis/device/zarn_glove/tactile.hpp"

namespace zarn::doctor {
namespace {

// "1 bad row", "0 bad rows", "2 bad rows".
std::string counted(std::size_t n, std::string_view noun) { return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s"); }

}  // namespace

std::optional<CheckDetail> detail_of(const TactileHealth& detail) { return record_json::detail(detail); }
std::optional<CheckDetail> detail_of(const ZoneDetail& detail) { return record_json::detail(detail); }
std::optional<CheckDetail> detail_of(const BadRowsDetail& detail) { return record_json::detail(detail); }
std::optional<CheckDetail> detail_of(const BadColsDetail& detail) { return record_json::detail(detail); }

DiagnosisCheck run_tactile_check(const std::vector<std::vector<float>>& frames, const TactileConfig& config) {
  constexpr CheckLayer kLayer = CheckLayer::device;
  // Handled before detection, so that having no frames is told apart from having frames of the
  // wrong length.
  if (frames.empty()) {
    return new_check("tactile_dead_pixel", "tactile dead-pixel check", kLayer, CheckStatus::skip,
                     "no frames provided; nothing to diagnose");
  }
  TactileDetection found = tactile_detect(frames, config);
  const TactileHealth& h = found.health;

  std::vector<DiagnosisCheck> children;
  // tactile_detect adds one zone per entry of kGloveZones in the same order, so index z names the
  // zone.
  for (std::size_t z = 0; z < found.zones.size(); ++z) {
    const std::string label(display_name(kGloveZones[z]));
    const std::size_t n = found.zones[z].dead_pixels.size();
    // A single dead pixel is enough for a warning, and the zone's coordinates go along as detail.
    // The number of pixels does not raise the status further.
    children.push_back(n > 0 ? with_detail(new_finding(label, kLayer, CheckStatus::warn, fmt::format("{} dead pixel(s)", n)),
                                           found.zones[z])
                             : pass_finding(label, kLayer));
  }
  // Rows and columns cross several zones, so they get findings of their own. They come from low
  // and frozen pixels, whereas a zone's dead pixels are high outliers, so a line can be bad while
  // the zones pass.
  if (!h.dead_rows.empty()) {
    children.push_back(with_detail(
        new_finding("Bad rows", kLayer, CheckStatus::warn, fmt::format("{} bad row(s)", h.dead_rows.size())),
        BadRowsDetail{h.dead_rows}));
  }
  if (!h.dead_cols.empty()) {
    children.push_back(with_detail(
        new_finding("Bad cols", kLayer, CheckStatus::warn, fmt::format("{} bad col(s)", h.dead_cols.size())),
        BadColsDetail{h.dead_cols}));
  }
  // Without a frame at rest no pixel can be an outlier, so no dead pixel can be found and each
  // zone passes. This finding shows that the pass rests on no evidence. It needs an analyzed
  // frame, so frames of the wrong length are not blamed on the hand.
  if (h.analyzed_frames > 0 && h.rest_frames == 0) {
    // A hand pressing through the whole sample hides a jammed pixel among pressed ones.
    children.push_back(new_finding("Film at rest", kLayer, CheckStatus::skip,
                                   "the film never came to rest during the sample; relax the hand and run the check "
                                   "again"));
  }
  if (h.invalid_frames > 0) {
    children.push_back(h.analyzed_frames > 0
                           ? new_finding("Frame shape", kLayer, CheckStatus::warn,
                                         fmt::format("{} invalid frame(s) ignored", h.invalid_frames))
                           : new_finding("Frame shape", kLayer, CheckStatus::skip,
                                         fmt::format("all frames invalid (expected {} values per frame)",
                                                     kTactileFrameValues)));
  }

  DiagnosisCheck check = group_check("tactile_dead_pixel", "tactile dead-pixel check", kLayer, std::move(children));
  // Frames were given, so none analyzed means that each had the wrong length; zero counts would
  // read like a healthy film.
  if (h.analyzed_frames == 0) {
    check.summary = "no data: frame length mismatch";
  } else {
    // With 1 pixel, 0 rows and 2 columns this gives "1 dead pixel, 0 bad rows, 2 bad cols".
    check.summary = fmt::format("{}, {}, {}", counted(h.dead_pixels, "dead pixel"), counted(h.dead_rows.size(), "bad row"),
                                counted(h.dead_cols.size(), "bad col"));
    if (h.invalid_frames > 0) check.summary += " (partial data)";
  }
  if (check.status == CheckStatus::warn || check.status == CheckStatus::fail) {
    check.fix = "Tactile check result is for reference only. Verify via the tactile matrix in zarn viz";
  }
  return with_detail(std::move(check), found.health);
}

}  // namespace zarn::doctor
