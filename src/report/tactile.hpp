#pragma once
// The report of a successful `calib tactile`, filled from the SDK's result document.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "report/fields.hpp"
#include "report/json_value.hpp"

namespace zarn::cli::report {

struct CalibrationReport {
  bool success = true;
  std::string sn = {};
  std::uint64_t poses_collected = 0;
  std::map<std::string, std::uint32_t> frames_per_pose = {};  // ascending pose names
  std::uint32_t epochs = 0;
  double best_val_loss = 0;
  std::uint64_t alive_taxels = 0;
  double dead_pct = 0;
  bool installed = false;
  std::optional<std::string> model_dir = {};
  std::optional<std::uint64_t> verified_alive_taxels = {};

  static constexpr auto fields() {
    using enum Rule;
    using R = CalibrationReport;
    return core::FieldList{field("success", &R::success),
                           field("sn", &R::sn),
                           field("poses_collected", &R::poses_collected),
                           field("frames_per_pose", &R::frames_per_pose),
                           field("epochs", &R::epochs),
                           field("best_val_loss", &R::best_val_loss),
                           field("alive_taxels", &R::alive_taxels),
                           field("dead_pct", &R::dead_pct),
                           field("installed", &R::installed),
                           field("model_dir", &R::model_dir, NullWhenAbsent),
                           field("verified_alive_taxels", &R::verified_alive_taxels, NullWhenAbsent)};
  }
};

// The report of glove `sn` from the SDK's result document: its members are read by the report's keys (all but
// "success" and "sn"); other members are ignored. A missing required member, or one of the wrong type or out
// of range, is an error naming it.
std::expected<CalibrationReport, Error> calibration_report_from(std::string sn, const JsonValue& result);
// The report from the executor's result data (JSON text): "SDK tactile calibration completed without result data"
// without any, else "SDK returned invalid tactile calibration data" with the reader's error as its cause.
std::expected<CalibrationReport, Error> tactile_calibration_report_from_result(std::string sn,
                                                                              const std::optional<std::string>& data);

std::string human_text(const CalibrationReport& report);

}  // namespace zarn::cli::report
