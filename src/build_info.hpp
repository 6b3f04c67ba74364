#pragma once
// What the build knows about itself: release number, commit, target, profile and the addresses it was built with.

#include <string_view>

namespace zarn::cli {

struct BuildInfo {
  std::string_view version;       // the release number
  std::string_view commit;        // 40 hexadecimal digits, or "unknown"
  std::string_view target;        // for example "x86_64-unknown-linux-gnu"
  std::string_view profile;       // "release" or "debug"
  std::string_view docs_url;      // the documentation site (no trailing slash)
  std::string_view install_host;  // serves the install scripts at /cli and /skills
};

const BuildInfo& build_info();

// The first 8 characters of the commit; "unknown" stays whole.
std::string_view short_commit(std::string_view commit);

}  // namespace zarn::cli
