#pragma once
// The result of every diagnosis: a check record, a small tree of findings, each with its layer, status, summary,
// optional fix and optional structured detail (a detail record already turned into JSON).
//
//   auto os = with_detail(new_finding("OS", CheckLayer::env, CheckStatus::pass, "Ubuntu 22.04 (supported)"), detail);
//   auto check = with_summary(group_check("env_system", "System", CheckLayer::env, {std::move(os)}), "supported");

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zarn/doctor/diagnosis/fields.hpp"

namespace zarn::doctor {

enum class CheckLayer : std::uint8_t { env = 0, access = 1, device = 2 };
enum class CheckStatus : std::uint8_t { pass = 0, warn = 1, fail = 2, skip = 3 };

// "env", "access", "device"; "pass", "warn", "fail", "skip".
std::string_view to_string(CheckLayer layer);
std::string_view to_string(CheckStatus status);

// From best to worst: pass 0, skip 1, warn 2, fail 3.
constexpr int rank(CheckStatus status) {
  switch (status) {
    case CheckStatus::pass: return 0;
    case CheckStatus::skip: return 1;
    case CheckStatus::warn: return 2;
    case CheckStatus::fail: return 3;
  }
  return 3;
}

// A detail record as a JSON value, its keys in the record's order. Immutable, so copies share it.
class CheckDetail {
 public:
  explicit CheckDetail(nlohmann::ordered_json value);
  const nlohmann::ordered_json& get() const { return *value_; }
  // Compact, or indented by two spaces.
  std::string dump(bool pretty = false) const;

 private:
  std::shared_ptr<const nlohmann::ordered_json> value_;
};

struct DiagnosisCheck {
  std::string id = {};  // empty for a child finding
  std::string label = {};
  CheckLayer layer = CheckLayer::env;
  CheckStatus status = CheckStatus::pass;
  std::string summary = {};
  std::optional<std::string> fix = {};
  std::vector<DiagnosisCheck> children = {};
  std::optional<CheckDetail> detail = {};
};

DiagnosisCheck new_check(std::string id, std::string label, CheckLayer layer, CheckStatus status, std::string summary);
DiagnosisCheck new_finding(std::string label, CheckLayer layer, CheckStatus status, std::string summary);
DiagnosisCheck pass_finding(std::string label, CheckLayer layer);
// The worst status of the children, computed now; the summary empty.
DiagnosisCheck group_check(std::string id, std::string label, CheckLayer layer, std::vector<DiagnosisCheck> children);
DiagnosisCheck with_summary(DiagnosisCheck check, std::string summary);
DiagnosisCheck with_fix(DiagnosisCheck check, std::string fix);

CheckStatus worst_status(CheckStatus a, CheckStatus b);
// Over the records' own statuses (not their children's); pass for none.
CheckStatus worst_status_of(const std::vector<DiagnosisCheck>& checks);

// Every detail record type has its `detail_of` beside it (declared with the record), which gives its JSON value,
// or none when the record cannot be written as JSON (text that is not UTF-8).
// The detail replaces any earlier one; a record that cannot be converted leaves none.
template <class Detail>
DiagnosisCheck with_detail(DiagnosisCheck check, const Detail& detail) {
  check.detail = detail_of(detail);
  return check;
}

struct CollectionFailureDetail {
  std::string topic = {};
  std::uint64_t requested_frames = 0;
  std::uint64_t timeout_ms = 0;
  std::string error = {};

  static constexpr auto fields() {
    return core::FieldList{field("topic", &CollectionFailureDetail::topic),
                           field("requested_frames", &CollectionFailureDetail::requested_frames),
                           field("timeout_ms", &CollectionFailureDetail::timeout_ms),
                           field("error", &CollectionFailureDetail::error)};
  }
};
std::optional<CheckDetail> detail_of(const CollectionFailureDetail& detail);

// A device check whose input frames did not arrive: fail, "failed to collect {n} frame(s): {error}".
DiagnosisCheck collection_failure_check(std::string id, std::string label, std::string topic,
                                        std::uint64_t requested_frames, std::uint64_t timeout_ms, std::string error);

}  // namespace zarn::doctor
