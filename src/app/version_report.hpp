#pragma once

#include <expected>
#include <string>

#include "build_info.hpp"
#include "console/output_mode.hpp"
#include "error/error.hpp"
#include "report/fields.hpp"

namespace zarn::cli {

// Printed for --version: version, commit, target and profile; `long_version` (--long) is not serialised.
struct VersionReport {
  std::string version;
  std::string commit;
  std::string target;
  std::string profile;
  bool long_version = false;

  static constexpr auto fields() {
    using report::field;
    return core::FieldList{field("version", &VersionReport::version), field("commit", &VersionReport::commit),
                           field("target", &VersionReport::target), field("profile", &VersionReport::profile)};
  }
};

VersionReport version_report(const BuildInfo& build, bool long_version);
// Without --long: "commit: <8 characters>" and "version: ..."; with it also the full commit, target and profile.
std::string human_text(const VersionReport& report);
std::expected<void, Error> emit_version_report(OutputMode mode, const VersionReport& report);

}  // namespace zarn::cli
