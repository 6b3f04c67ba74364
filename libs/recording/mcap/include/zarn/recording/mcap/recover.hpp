#pragma once
// Completing a file whose writer never finished it (killed, power cut, full disk).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "zarn/recording/mcap/error.hpp"
#include "zarn/recording/mcap/types.hpp"

namespace zarn::recording::mcap {

struct RecoveryReport {
  bool already_finished = false;  // the file was whole and is untouched; the other fields stay empty
  std::uint32_t chunks_kept = 0;
  ChannelCounts messages_kept;    // per channel id
  std::uint64_t bytes_cut = 0;    // bytes after the kept part that were replaced
  std::uint64_t last_log_time = 0;  // greatest log time kept, 0 without messages
};

// Reads the file's records from the start and keeps every whole one up to the first that is not:
// cut off, malformed, or a chunk whose records, length or CRC are wrong. A whole chunk whose message
// indexes were cut off keeps its messages (the indexes are written anew). What follows the kept part
// is replaced by Data End, a summary counted from the kept records and the footer, and the file is
// synced. A finished file is left as it is; recovering again after a crash during recovery gives the
// same file.
std::expected<RecoveryReport, Error> recover(const std::filesystem::path& path,
                                             std::shared_ptr<const FileHooks> hooks = {});

}  // namespace zarn::recording::mcap
