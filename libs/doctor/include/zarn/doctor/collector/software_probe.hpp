#pragma once
// The result of one software version probe: what is installed on the host and what was last published.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::doctor {

enum class SoftwareKind : std::uint8_t { cli = 0, sdk = 1, verude = 2 };
inline constexpr SoftwareKind kSoftwareKinds[] = {SoftwareKind::cli, SoftwareKind::sdk, SoftwareKind::verude};

// "CLI", "SDK", "Verude".
std::string_view to_string(SoftwareKind kind);

enum class SoftwareState : std::uint8_t { installed, not_installed, failed };

// installed: version and commit; not_installed (also: installed, version undetectable) and failed: message.
struct SoftwareCurrent {
  SoftwareState state = SoftwareState::not_installed;
  std::string version = {};
  std::optional<std::string> commit = {};
  std::string message = {};

  static SoftwareCurrent installed(std::string version, std::optional<std::string> commit) {
    return {SoftwareState::installed, std::move(version), std::move(commit), {}};
  }
  static SoftwareCurrent not_installed(std::string message) {
    return {SoftwareState::not_installed, {}, {}, std::move(message)};
  }
  static SoftwareCurrent failed(std::string message) { return {SoftwareState::failed, {}, {}, std::move(message)}; }

  friend bool operator==(const SoftwareCurrent&, const SoftwareCurrent&) = default;
};

struct SoftwareProbe {
  SoftwareCurrent current = {};
  std::optional<std::string> latest = {};  // without a leading "v"
  SoftwareKind kind = SoftwareKind::cli;
};

}  // namespace zarn::doctor
