/*
 * Both paths rest on the SDK's home directory lookup; without a home there is no config directory.
 */
#include "infra/home.hpp"

#include "zarn/sdk/home_dir.hpp"

namespace zarn::cli::infra {

std::optional<std::filesystem::path> home_dir() { return sdk::home_dir(); }

std::optional<std::filesystem::path> config_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".zarn";
}

}  // namespace zarn::cli::infra
