#include "app/version_report.hpp"

#include "report/emit.hpp"
#include "report/json_writer.hpp"

namespace zarn::cli {

VersionReport version_report(const BuildInfo& build, bool long_version) {
  return {.version = std::string(build.version), .commit = std::string(build.commit),
          .target = std::string(build.target), .profile = std::string(build.profile), .long_version = long_version};
}

std::string human_text(const VersionReport& r) {
  if (!r.long_version) return "commit: " + std::string(short_commit(r.commit)) + "\nversion: " + r.version;
  return "commit: " + r.commit + "\nversion: " + r.version + "\ntarget: " + r.target + "\nprofile: " + r.profile;
}

std::expected<void, Error> emit_version_report(OutputMode mode, const VersionReport& r) {
  return report::emit(mode, r);
}

}  // namespace zarn::cli

namespace zarn::cli::report {

// Its writer is instantiated here, not with the commands' records: the front program prints it alone.
template std::expected<std::string, Error> json_text<VersionReport>(const VersionReport&, OutputMode);

}  // namespace zarn::cli::report
