/*
 * Adds the "." fallback to the SDK's home directory lookup.
 */
#include "log/home_dir.hpp"

#include "zarn/sdk/home_dir.hpp"

namespace zarn::sdk::log {

std::filesystem::path home_dir() { return sdk::home_dir().value_or("."); }

}  // namespace zarn::sdk::log
