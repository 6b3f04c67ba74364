#pragma once
// The flash log of a ZH2 as `logs dump` and the support bundle write it: "<sn>_<ts>_flash.jsonl" in the output
// directory, exported in a scratch directory of its own and moved into place whole.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "zarn/sdk/device/device.hpp"
#include "zarn/sdk/log/flash_log_export.hpp"

namespace zarn::cli::logs {

// "<sn>_<ts>_flash.jsonl", the serial made safe for a file name.
std::string flash_log_file_name(std::string_view sn, std::string_view timestamp);

// "failed to rename flash log: {}".
std::expected<void, Error> rename_flash_log(const std::filesystem::path& from, const std::filesystem::path& to);

// The final file's path, or "failed to create flash scratch directory: {}", "flash log export failed: {}" or
// "failed to rename flash log: {}". The scratch directory is removed in every case, also when `stop` ends the
// read between two requests ("flash log export failed: interrupted").
std::expected<std::filesystem::path, Error> read_flash_log(const sdk::Device& device,
                                                           const std::filesystem::path& out_dir, std::string_view sn,
                                                           std::string_view timestamp,
                                                           sdk::log::FlashLogTextFilter filter = {},
                                                           std::function<bool()> stop = {});

}  // namespace zarn::cli::logs
