/*
 * Gives SHA-256 as a function from text to 32 raw bytes.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zarn::sdk::telemetry {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::string_view bytes);

}  // namespace zarn::sdk::telemetry
