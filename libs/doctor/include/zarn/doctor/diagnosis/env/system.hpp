#pragma once
// The operating-system check ("env_system"): is the host's system one the tool supports, at a recommended
// version. Pure computation on the collected system facts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarn/doctor/collector/facts.hpp"
#include "zarn/doctor/diagnosis/check.hpp"

namespace zarn::doctor {

struct SystemDetail {
  std::optional<std::string> os_name = {};
  std::optional<std::string> os_version = {};
  std::optional<std::string> kernel_version = {};
  std::string architecture = {};

  static constexpr auto fields() {
    using enum Rule;
    return core::FieldList{field("os_name", &SystemDetail::os_name, NullWhenAbsent),
                           field("os_version", &SystemDetail::os_version, NullWhenAbsent),
                           field("kernel_version", &SystemDetail::kernel_version, NullWhenAbsent),
                           field("architecture", &SystemDetail::architecture)};
  }
};
std::optional<CheckDetail> detail_of(const SystemDetail& detail);

// The leading digits of the first two "."-separated parts ("22.04.3 LTS": 22 and 4); none with fewer than two
// parts, an empty digit run or a number beyond 32 bits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_major_minor(std::string_view text);

DiagnosisCheck check_os(const SystemFacts& facts);

}  // namespace zarn::doctor
