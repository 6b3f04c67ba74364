#pragma once
// The param file on disk: reading it, and the write procedure of a save.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zarn/sdk/error.hpp"
#include "zarn/sdk/params/value.hpp"

namespace zarn::sdk {

// Normalises the live table and writes it as the param file of (user, serial) with a fresh `meta` table, which
// stays in the live table; an empty table removes the file instead. The old file stays whole on any failure.
std::expected<void, SdkError> save_param_table(std::string_view user_id, std::string_view serial,
                                               std::uint8_t device_type, ParamTable& table);

// The param file's text for the live table: normalised, with a fresh `meta` table that stays in the live table.
std::expected<std::string, SdkError> param_file_text(std::string_view serial, std::uint8_t device_type,
                                                     ParamTable& table);

}  // namespace zarn::sdk
