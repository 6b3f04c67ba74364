#include "app/version_report.hpp"

#include <nlohmann/json.hpp>

#include "console/emit.hpp"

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
  return console::emit_report(
      mode, [&] { return human_text(r); },
      [&] {
        return nlohmann::ordered_json{
            {"version", r.version}, {"commit", r.commit}, {"target", r.target}, {"profile", r.profile}};
      });
}

}  // namespace zarn::cli
