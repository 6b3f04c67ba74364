/*
 * Builds diagnosis checks and combines them into trees. Plain constructors make single checks, and
 * group_check puts children under a parent whose status is the worst among them. The with_
 * functions take a check by value and return it changed, so calls can be nested. Structured
 * details are held as JSON next to the readable summary.
 */
#include "zarn/doctor/diagnosis/check.hpp"

#include <fmt/format.h>

#include "diagnosis/record_json.hpp"

namespace zarn::doctor {

std::string_view to_string(CheckLayer layer) {
  switch (layer) {
    case CheckLayer::env: return "env";
    case CheckLayer::access: return "access";
    case CheckLayer::device: return "device";
  }
  return "device";
}

std::string_view to_string(CheckStatus status) {
  switch (status) {
    case CheckStatus::pass: return "pass";
    case CheckStatus::warn: return "warn";
    case CheckStatus::fail: return "fail";
    case CheckStatus::skip: return "skip";
  }
  // A value outside the enum reads as a failure, so it cannot pass for a good result.
  return "fail";
}

// The JSON sits behind a shared pointer to const, so copies of a detail share one tree that none
// of them can change.
CheckDetail::CheckDetail(nlohmann::ordered_json value)
    : value_(std::make_shared<const nlohmann::ordered_json>(std::move(value))) {}

std::string CheckDetail::dump(bool pretty) const { return pretty ? value_->dump(2) : value_->dump(); }

DiagnosisCheck new_check(std::string id, std::string label, CheckLayer layer, CheckStatus status, std::string summary) {
  return DiagnosisCheck{.id = std::move(id), .label = std::move(label), .layer = layer, .status = status,
                        .summary = std::move(summary)};
}

// A finding is a check with an empty id, used as a child of a check that has one.
DiagnosisCheck new_finding(std::string label, CheckLayer layer, CheckStatus status, std::string summary) {
  return new_check({}, std::move(label), layer, status, std::move(summary));
}

DiagnosisCheck pass_finding(std::string label, CheckLayer layer) {
  return new_finding(std::move(label), layer, CheckStatus::pass, {});
}

DiagnosisCheck group_check(std::string id, std::string label, CheckLayer layer, std::vector<DiagnosisCheck> children) {
  // The status must be worked out here, before the children are moved away on the next line.
  DiagnosisCheck check = new_check(std::move(id), std::move(label), layer, worst_status_of(children), {});
  check.children = std::move(children);
  return check;
}

DiagnosisCheck with_summary(DiagnosisCheck check, std::string summary) {
  check.summary = std::move(summary);
  return check;
}

DiagnosisCheck with_fix(DiagnosisCheck check, std::string fix) {
  check.fix = std::move(fix);
  return check;
}

// The second status wins only when its rank is strictly higher; on a tie the first is returned.
CheckStatus worst_status(CheckStatus a, CheckStatus b) { return rank(a) < rank(b) ? b : a; }

CheckStatus worst_status_of(const std::vector<DiagnosisCheck>& checks) {
  // Starting from pass means that an empty list, and so a group without children, passes.
  CheckStatus worst = CheckStatus::pass;
  for (const auto& c : checks) worst = worst_status(worst, c.status);
  return worst;
}

std::optional<CheckDetail> detail_of(const CollectionFailureDetail& detail) { return record_json::detail(detail); }

DiagnosisCheck collection_failure_check(std::string id, std::string label, std::string topic,
                                        std::uint64_t requested_frames, std::uint64_t timeout_ms, std::string error) {
  // Formatted before the return statement because `error` is moved into the detail there.
  auto summary = fmt::format("failed to collect {} frame(s): {}", requested_frames, error);
  return with_detail(new_check(std::move(id), std::move(label), CheckLayer::device, CheckStatus::fail, std::move(summary)),
                     CollectionFailureDetail{std::move(topic), requested_frames, timeout_ms, std::move(error)});
}

}  // namespace zarn::doctor
